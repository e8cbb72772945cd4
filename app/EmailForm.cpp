// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/EmailForm.h"

#include "app/SendLogMessage.h"
#include "base/Lexicon.h"
#include "base/Settings.h"
#include "base/WorkerThreads.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

TEmail::TEmail(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("Email"));
    setWindowTitle(QStringLiteral("Send log file"));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    setFont(font);
    setFixedSize(412, 320);
    // Modal, so it blocks the window that opened it while it is shown.
    setModal(true);

    Label2 = new QLabel(QStringLiteral("Your comment:"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(24, 16, 361, 16);
    Comment = new QPlainTextEdit(this);
    Comment->setObjectName(QStringLiteral("Comment"));
    Comment->setGeometry(24, 32, 361, 177);
    // Tab leaves the comment box instead of inserting a tab character.
    Comment->setTabChangesFocus(true);
    Label1 = new QLabel(QStringLiteral("Your e-mail for answer:"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(24, 216, 361, 16);
    Answer = new QLineEdit(this);
    Answer->setObjectName(QStringLiteral("Answer"));
    Answer->setGeometry(24, 235, 361, 21);
    Button1 = new QPushButton(QStringLiteral("Send by Internet"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(24, 272, 145, 25);
    Button2 = new QPushButton(QStringLiteral("Close"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(240, 272, 145, 25);
    setTabOrder(Comment, Answer);
    setTabOrder(Answer, Button1);
    setTabOrder(Button1, Button2);
    connect(Button1, &QPushButton::clicked, this, &TEmail::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TEmail::Button2Click);
}

TEmail::~TEmail()
{
    // A send still running is aborted; its worker ends by itself (the program's exit joins it) and its
    // outcome finds no dialog.
    if (abort_)
        abort_->store(true);
}

void TEmail::log(const QString& line) const
{
    // A Log hook, when set, replaces writing to the log file.
    if (Log)
        Log(line);
    else
        LogToFile(line);
}

void TEmail::Button1Click()
{
    if (IsSending())
        return;
    // A Mailbox hook, when set, replaces reading the settings file.
    const SupportMailbox mailbox = Mailbox ? Mailbox() : SupportMailbox::FromSettingsFile(SettingsFilePath());
    if (!mailbox.IsConfigured()) {
        log(QStringLiteral(
            "SENDLOG: no support mailbox is configured (SmtpUrl, MailFrom, MailTo of [support] "
            "in QELPanel.ini); nothing was sent"));
        // The error is empty, so only the failure result is shown and no second log line is
        // written.
        finishSend(false, QString());
        return;
    }
    LogMailParts parts;
    parts.from = mailbox.mailFrom;
    parts.to = mailbox.mailTo;
    parts.comment = Comment->toPlainText();
    parts.answer = Answer->text();
    parts.logFilePath = logFilePath_;

    // Both buttons are disabled and the texts made read-only before the worker starts. IsSending
    // then keeps a second click from starting another send.
    setBusy(true);
    abort_ = std::make_shared<std::atomic_bool>(false);
    sending_ = true;
    // If the dialog is destroyed before the worker finishes, self becomes null and the outcome is
    // dropped.
    QPointer<TEmail> self(this);
    StartWorkerThread(
        [self, mailbox, parts, abort = abort_] {
            QString error;
            bool ok = false;
            // When composing fails, ok stays false and the error comes from ComposeLogMail.
            if (const std::optional<QByteArray> message = ComposeLogMail(parts, &error)) {
                const SmtpResult r = SendSmtpMessage(mailbox, *message, *abort);
                ok = r.ok;
                error = r.error;
            }
            // The outcome is queued onto the application's thread, so finishSend runs on the GUI
            // thread.
            if (QCoreApplication* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(
                    app,
                    [self, ok, error] {
                        if (self)
                            self->finishSend(ok, error);
                    },
                    Qt::QueuedConnection);
        },
        [abort = abort_] { abort->store(true); }, "send log");
}

void TEmail::CancelAndClose()
{
    // With no send running, the dialog closes at once. Otherwise it closes only when the worker's
    // outcome arrives in finishSend.
    if (!IsSending()) {
        QDialog::reject();
        return;
    }
    cancelled_ = true;
    abort_->store(true);
}

void TEmail::finishSend(bool success, const QString& error)
{
    sending_ = false;
    setBusy(false);
    // After a cancel, no result is shown and sendFinished is not emitted.
    if (cancelled_) {
        cancelled_ = false;
        log(QStringLiteral("SENDLOG: sending abandoned, the program is closing"));
        QDialog::reject();
        return;
    }
    // Only a failure that carries an error text is logged.
    if (!success && !error.isEmpty())
        log(QStringLiteral("SENDLOG: log file not sent: ") + error);
    // Lexicon item 0 is the success text and item 1 the failure text.
    const QString text = LexiconItem(success ? 0 : 1);
    // A ShowResult hook, when set, replaces the message boxes.
    if (ShowResult)
        ShowResult(success, text);
    else if (success)
        QMessageBox::information(this, windowTitle(), text, QMessageBox::Ok);
    else
        QMessageBox::critical(this, windowTitle(), text, QMessageBox::Ok);
    Q_EMIT sendFinished(success);
}

void TEmail::setBusy(bool busy)
{
    Button1->setEnabled(!busy);
    Button2->setEnabled(!busy);
    Comment->setReadOnly(busy);
    Answer->setReadOnly(busy);
    Button1->setText(busy ? QStringLiteral("Sending...") : QStringLiteral("Send by Internet"));
    if (busy)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

void TEmail::Button2Click()
{
    close();
}

void TEmail::reject()
{
    // The dialog stays while a mail goes out, so its outcome is shown where it was started.
    if (IsSending())
        return;
    QDialog::reject();
}
