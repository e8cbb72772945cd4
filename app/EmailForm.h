// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/SendLogSmtp.h"
#include "base/EventLog.h"

#include <QDialog>

#include <atomic>
#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The send-log dialog: mails the log file with the operator's comment and answer address to the support
// mailbox. The mail goes out on a worker (the worker kit); meanwhile the dialog shows that it is busy and the
// rest of the program keeps running.
class TEmail : public QDialog
{
    Q_OBJECT
public:
    explicit TEmail(QWidget* parent = nullptr);
    // Ends a send still running (its transfer is aborted) before the dialog goes.
    ~TEmail() override;

    void SetLogFilePath(const QString& path) { logFilePath_ = path; }
    QString LogFilePath() const { return logFilePath_; }
    bool IsSending() const { return sending_; }

    // Closes the dialog; a mail still going out is abandoned without a message (the program is closing).
    void CancelAndClose();

    void Button1Click(); // "Send by Internet"
    void Button2Click(); // "Close"

    // Where the dialog's log lines go; LogToFile when unset.
    LogFn Log;
    // Shows the outcome (lexicon item 0 or 1) to the operator; by default an information or error message
    // box with an OK button.
    std::function<void(bool success, const QString& text)> ShowResult;
    // The mailbox to send to; by default the build defaults overridden by [support] of the settings file,
    // read at every send.
    std::function<SupportMailbox()> Mailbox;

    QLabel* Label2 = nullptr;
    QPlainTextEdit* Comment = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* Answer = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;

Q_SIGNALS:
    // After the outcome was shown.
    void sendFinished(bool success);

public Q_SLOTS:
    void reject() override;

private:
    void setBusy(bool busy);
    void finishSend(bool success, const QString& error);
    void log(const QString& line) const;

    QString logFilePath_;
    bool sending_ = false;
    std::shared_ptr<std::atomic_bool> abort_;
    bool cancelled_ = false;
};
