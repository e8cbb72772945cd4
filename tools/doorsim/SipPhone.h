// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace doorsim {

// The station's telephone: its own linphonec as a child process, on its own UDP port and loopback address,
// with a private HOME. It dials out, answers incoming calls by itself after a short pause, hangs up, and in
// server mode registers its account with a registrar first. One call at a time; further incoming calls are
// declined.
class SipPhone : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        QHostAddress address{QHostAddress::LocalHost};
        quint16 port = 0;
        QByteArray account;   // user part of the station's SIP address
        QByteArray registrar; // "host:port", empty: peer-to-peer only
        QByteArray password;  // of the account at the registrar
        QString program = QStringLiteral("linphonec");
        bool quiet = false;
    };

    enum class State
    {
        Starting,
        Idle,
        Ringing, // dialled and not yet answered, or called and not yet answered here
        Connected,
        Failed, // linphonec did not start, could not open its port, or ended
    };

    static constexpr int kNoAnswerMs = 30000;      // a visitor gives up after this long
    static constexpr int kAnswerDelayMs = 1000;    // before a call from the operator is taken
    static constexpr int kRegisterLimitMs = 35000; // linphonec itself gives up after about 32 s

    explicit SipPhone(Settings settings, QObject* parent = nullptr);
    ~SipPhone() override;

    void start();
    // False when a call runs already (or the phone is not ready): nothing is dialled.
    bool dial(const QByteArray& uri);
    // False when there is no call to end.
    bool hangUp();

    State state() const { return state_; }
    bool registered() const { return registered_; }
    bool outgoing() const { return outgoing_; }
    QJsonObject stateJson() const;
    static QString stateName(State s);

Q_SIGNALS:
    // The SIP port is open (and, in server mode, the registration has been answered either way).
    void ready();
    void failed(const QString& why);
    void ringing(bool outgoing);
    void connected(bool outgoing);
    void ended(const QByteArray& reason);

private:
    void onOutput();
    void onLine(const QByteArray& line);
    void onFinished();
    void send(const QByteArray& command);
    void setState(State s);
    void callOver(int id, const QByteArray& reason);
    void fail(const QString& why);
    void registrationAnswered(bool ok);
    void note(const QString& text) const;
    bool writeConfig(QString* rc, QString* factory) const;

    Settings settings_;
    QTemporaryDir home_;
    QProcess process_;
    QByteArray buffer_;
    State state_ = State::Starting;
    bool promptSeen_ = false;
    bool portChecked_ = false;
    bool registering_ = false;
    bool registered_ = false;
    bool outgoing_ = false;
    int callId_ = 0;    // the call that runs, 0 while none
    int pendingId_ = 0; // an incoming call waiting to be answered
    QByteArray dialled_;
    QByteArray peer_;
    QByteArray lastEnd_;
    QString failure_;
    int placed_ = 0, received_ = 0, connectedCalls_ = 0;
    QTimer noAnswerTimer_;
    QTimer answerTimer_;
    QTimer registerPoll_;
    qint64 registerDeadline_ = 0;
};

} // namespace doorsim
