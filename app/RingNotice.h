// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <functional>

// The desktop notification of a visitor's ring, through the freedesktop notification service on the session
// D-Bus (org.freedesktop.Notifications): which station rings, with the station's picture of the moment, and
// a click on it ("default" action) reported as activated(). Every call is asynchronous and bounded
// (kCallTimeoutMs); without a session bus or a notification service nothing fails: that is logged once.
// GUI thread.
class TRingNotice : public QObject
{
    Q_OBJECT
public:
    static constexpr int kCallTimeoutMs = 3000;

    explicit TRingNotice(std::function<void(const QString&)> log, QObject* parent = nullptr);
    ~TRingNotice() override;

    // Shows (or replaces) the notification: summary and body as given, the picture as its image.
    void Show(const QString& summary, const QString& body, const QImage& picture);
    // Takes the shown notification away (the question was answered or went).
    void Close();

Q_SIGNALS:
    // The operator clicked the notification.
    void activated();

private Q_SLOTS:
    void OnActionInvoked(uint id, const QString& action);
    void OnClosed(uint id, uint reason);

private:
    QString WritePicture(const QImage& picture);
    void LogOnce(const QString& line);

    std::function<void(const QString&)> log_;
    QTemporaryDir pictures_;
    uint shownId_ = 0;       // the service's id of the notification shown, 0: none
    quint64 generation_ = 0; // of the last Show or Close: a late reply of an older one is dropped
    bool failureLogged_ = false;
    bool subscribed_ = false;
};
