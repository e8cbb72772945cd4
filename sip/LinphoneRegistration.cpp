// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/LinphoneEvaluator.h"

#include "base/EventLog.h"
#include "sip/LinphoneLines.h"

using namespace linphonelines;

// Registration at a SIP server, the timer step, and the commands sent to linphonec.

void TLinphoneEvaluator::EvaluateRegistration(const QList<QByteArray>& lines, const QByteArray& text,
                                              bool passwordTrouble)
{
    // One timestamp serves every deadline and poll time set in this pass.
    const qint64 t = now();
    // Every "Registration on" text goes on to SIPEvent. Only a successful one sets the flag, and
    // the phase moves to Registered only while a register is in flight, not after an unregister.
    if (text.contains("Registration on")) {
        if (text.contains("successful")) {
            SIPSucessfulyregistered = true;
            if (phase_ != RegPhase::Idle && phase_ != RegPhase::Unregistering) {
                phase_ = RegPhase::Registered;
                nextPoll_ = t + kSlowPollMs;
            }
        }
        fx_.SIPEvent(text);
    }

    // A refused password ends registration only in the phases that follow a register command.
    // While idle or unregistering it is ignored.
    if (passwordTrouble &&
        (phase_ == RegPhase::Attempting || phase_ == RegPhase::Registered || phase_ == RegPhase::Rechecking))
        RegistrationFailed("password refused", RegPhase::Failed);

    for (const QByteArray& line : lines) {
        if (const qsizetype at = line.indexOf("registered, identity="); at >= 0) {
            // Before the register command's echo has been seen, a status line may still describe
            // the state before the command, so it is skipped.
            if (phase_ == RegPhase::Idle || phase_ == RegPhase::Unregistering ||
                (phase_ == RegPhase::Attempting && !commandEchoed_))
                continue;
            // sizeof minus 1 is the marker's length without its NUL. The identity runs to the
            // first blank; with no blank, left(-1) keeps the whole rest.
            QByteArray id = line.mid(at + qsizetype(sizeof("registered, identity=") - 1));
            id = id.left(id.indexOf(' '));
            // The identity parsed from the register command wins. The one reported by linphonec is
            // used only when the command gave none.
            RegistrationSucceeded(identity_.isEmpty() ? id : identity_);
        } else if (line.endsWith("registered=-1")) {
            if (phase_ == RegPhase::Registered) {
                // A refresh in progress looks the same: only a lasting -1 counts as lost.
                phase_ = RegPhase::Rechecking;
                deadline_ = t + kAttemptLimitMs;
                nextPoll_ = t + kFastPollMs;
            }
        } else if (line.endsWith("registered=0")) {
            switch (phase_) {
            case RegPhase::Attempting:
                // Once the command has been echoed, registered=0 during an attempt means linphonec
                // is not registering at all. The next phase is Idle, so Tick stops polling.
                if (commandEchoed_)
                    RegistrationFailed("not registering", RegPhase::Idle);
                break;
            case RegPhase::Unregistering:
                // Before its echo, an unregister may still see the old state. After the echo,
                // registered=0 completes it like the cases below.
                if (!commandEchoed_)
                    break;
                [[fallthrough]];
            case RegPhase::Registered:
            case RegPhase::Rechecking:
            case RegPhase::Failed:
                SIPSucessfulyregistered = false;
                phase_ = RegPhase::Idle;
                break;
            case RegPhase::Idle:
                break;
            }
        }
    }
}

// The phase and the poll time are always refreshed. The log line and the event come only on a
// change to registered, so repeated polls stay silent.
void TLinphoneEvaluator::RegistrationSucceeded(const QByteArray& identity)
{
    phase_ = RegPhase::Registered;
    nextPoll_ = now() + kSlowPollMs;
    if (SIPSucessfulyregistered)
        return;
    SIPSucessfulyregistered = true;
    const QByteArray text = "Registration on " + identity + " successful.";
    fx_.Log(QString::fromLocal8Bit(text));
    fx_.SIPEvent(text);
}

void TLinphoneEvaluator::RegistrationFailed(const QByteArray& reason, RegPhase next)
{
    SIPSucessfulyregistered = false;
    // Only the first failure after some other phase is reported. A second timeout while already
    // Failed changes the phase quietly.
    const bool news = phase_ != RegPhase::Failed;
    phase_ = next;
    nextPoll_ = now() + kSlowPollMs;
    if (!news)
        return;
    const QByteArray text = "Registration on " + identity_ + " failed: " + reason + ".";
    fx_.Log(QString::fromLocal8Bit(text));
    fx_.SIPEvent(text);
}

void TLinphoneEvaluator::Tick()
{
    // While a question is open, no deadline fires and no poll is sent.
    if (questionOpen_)
        return;
    const qint64 t = now();
    switch (phase_) {
    case RegPhase::Attempting:
        if (t >= deadline_)
            RegistrationFailed("not registered after 35 s", RegPhase::Failed);
        break;
    case RegPhase::Rechecking:
        if (t >= deadline_)
            RegistrationFailed("registration lost", RegPhase::Failed);
        break;
    case RegPhase::Unregistering:
        if (t >= deadline_) {
            SIPSucessfulyregistered = false;
            phase_ = RegPhase::Idle;
        }
        break;
    default:
        break;
    }
    // A Failed phase keeps polling at the slow rate, so a later success can still be noticed. Idle
    // sends nothing.
    if (phase_ == RegPhase::Idle || t < nextPoll_)
        return;
    const bool fast =
        phase_ == RegPhase::Attempting || phase_ == RegPhase::Rechecking || phase_ == RegPhase::Unregistering;
    nextPoll_ = t + (fast ? kFastPollMs : kSlowPollMs);
    // The poll is sent quietly, so it shows in the log only when it could not be written.
    SendRaw("status register", true);
}

void TLinphoneEvaluator::SendCommand(const QByteArray& command)
{
    QByteArray wire = command;
    const qint64 t = now();
    if (isRegisterCommand(command)) {
        // "register <identity> <proxy> <password>": the password is all behind the third blank.
        const QByteArray body = leftTrimmed(command);
        // For example, "register sip:a@b sip:b my pass" gives b1=8, b2=16 and b3=22. The identity
        // is "sip:a@b" and the password is "my pass".
        const qsizetype b1 = body.indexOf(' ');
        const qsizetype b2 = b1 < 0 ? -1 : body.indexOf(' ', b1 + 1);
        const qsizetype b3 = b2 < 0 ? -1 : body.indexOf(' ', b2 + 1);
        identity_ = b1 < 0 ? QByteArray() : body.mid(b1 + 1, b2 < 0 ? -1 : b2 - b1 - 1);
        const QByteArray password = b3 < 0 ? QByteArray() : body.mid(b3 + 1);
        // Registering the password first masks it in everything logged from here on, including
        // this command line.
        if (!password.isEmpty())
            fx_.AddSecret(password);
        registerCommand_ = command;
        // A command line that starts with a blank stays out of linphonec's history file.
        wire = ' ' + body;
        phase_ = RegPhase::Attempting;
        deadline_ = t + kAttemptLimitMs;
        nextPoll_ = t + kFirstPollMs;
        commandEchoed_ = false;
        // The echo is compared in trimmed form, matching how SendRaw stores the echoes it records.
        regCommandEcho_ = wire.trimmed();
    } else if (command.trimmed() == "unregister") {
        phase_ = RegPhase::Unregistering;
        deadline_ = t + kUnregisterLimitMs;
        nextPoll_ = t + kFirstPollMs;
        commandEchoed_ = false;
        regCommandEcho_ = "unregister";
        // After an unregister there is no register command left to repeat.
        registerCommand_.clear();
    }
    SendRaw(wire);
}

void TLinphoneEvaluator::SendRaw(const QByteArray& wire, bool quiet)
{
    // Only the last 32 non-empty lines sent are kept as expected echoes, trimmed as in the
    // comparison with regCommandEcho_.
    const QByteArray echo = wire.trimmed();
    if (!echo.isEmpty()) {
        echoes_.push_back(echo);
        while (echoes_.size() > 32)
            echoes_.pop_front();
    }
    fx_.SendLine(wire, quiet);
}

void TLinphoneEvaluator::CallButtonClick()
{
    try {
        fx_.StopWave();
        // An incoming call is ended before an outgoing one. With no call in progress, the button
        // dials instead.
        if (InCallInProcess) {
            SendCommand("terminate");
            InCallInProcess = false;
        } else if (OutCallInProcess) {
            SendCommand("terminate");
            OutCallInProcess = false;
        } else {
            // Registered, it dials CallPrefix plus SIPaddres. Otherwise it goes straight to the
            // host in vratnikIP.
            if (SIPSucessfulyregistered)
                SendCommand("call " + (CallPrefix + QString::fromLocal8Bit(SIPaddres)).toLocal8Bit());
            else
                SendCommand("call sip:QELPanel@" + vratnikIP);
            OutCallInProcess = true;
            CallID_connected.clear();
            // Keeps the highest call id known at the moment of dialling.
            dialFloorId_ = highestCallId_;
        }
    } catch (...) {
        fx_.Log(QStringLiteral("error 2714: .CallButtonClick ") + QStringLiteral(": ") +
                CurrentExceptionText());
    }
}

void TLinphoneEvaluator::AnwerCallButtonClick()
{
    // While a question is open, the button answers it for the ringing call instead of sending
    // "answer".
    if (questionOpen_) {
        AnswerQuestion(CallID_ringing, true);
        return;
    }
    fx_.StopWave();
    SendCommand("answer");
}
