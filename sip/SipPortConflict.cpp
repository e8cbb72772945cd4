#include "sip/SipPortConflict.h"

#include "base/Lexicon.h"
#include "base/Support.h"
#include "sip/UdpPortOwner.h"

#include <QMessageBox>
#include <QTimer>

#include <algorithm>

namespace {
constexpr int kRepeats = 3;
} // namespace

bool IsSipPortErrorText(const QByteArray& s, int port)
{
    const QByteArray p = QByteArray::number(port);
    return s.contains("Could not start UDP transport on port " + p) ||
           (s.contains("bind() failed for") && s.contains(" port " + p + ": "));
}

TSipPortConflict::TSipPortConflict(QObject* parent) : QObject(parent)
{
    Lexicon = LexiconItem;
    LogFile = [](const QString& line) { LogToFile(line); };
    ShowMessage = [](const QString& text) {
        QMessageBox::critical(nullptr, QStringLiteral("Error"), text, QMessageBox::Ok);
    };
}

QString TSipPortConflict::FindPortOwner(bool* ownHolds) const
{
    const qint64 own = OwnPid ? OwnPid() : 0;
    QList<QByteArray> ownAddresses;
    QList<UdpPortHolder> others;
    for (const UdpPortHolder& h : FindUdpPortHoldersWithAddresses(Port)) {
        // Without our pid, a linphonec holding the port is taken to be ours.
        if ((own > 0 && h.Pid == own) ||
            (own <= 0 && ExeNameOfProcess(h.Pid).compare(QLatin1String("linphonec")) == 0))
            ownAddresses.append(h.LocalAddress);
        else
            others.append(h);
    }
    // A program on another address of the machine (a second loopback address, say) leaves ours alone. While
    // our linphonec holds nothing (it could not bind), the address it was told to use counts.
    QList<QByteArray> wanted = ownAddresses;
    if (wanted.isEmpty() && !UdpProcAddress(LocalAddress).isEmpty())
        wanted.append(UdpProcAddress(LocalAddress));
    QString name;
    for (const UdpPortHolder& h : others) {
        const bool contends =
            wanted.isEmpty() || std::any_of(wanted.begin(), wanted.end(), [&](const QByteArray& a) {
                return UdpAddressesOverlap(a, h.LocalAddress);
            });
        const QString exe = ExeNameOfProcess(h.Pid);
        if (contends && !exe.isEmpty())
            name = exe;
    }
    if (ownHolds)
        *ownHolds = !ownAddresses.isEmpty();
    return name;
}

void TSipPortConflict::CheckSIPPortCollision(bool SingleAttempt)
{
    if (reported_ || searching_)
        return;
    searching_ = true;
    Attempt(SingleAttempt, SingleAttempt ? 0 : kRepeats);
}

void TSipPortConflict::Attempt(bool singleAttempt, int attemptsLeft)
{
    bool ownHolds = false;
    QString name;
    try {
        name = FindPortOwner(&ownHolds);
    } catch (...) {
        name.clear();
    }
    if (name.isEmpty() && !ownHolds && attemptsLeft > 0) {
        QTimer::singleShot(RetryIntervalMs, this,
                           [this, singleAttempt, attemptsLeft] { Attempt(singleAttempt, attemptsLeft - 1); });
        return;
    }
    searching_ = false;
    // Our own linphonec holds the port and nobody else does: no conflict.
    if ((name.isEmpty() && ownHolds) || (singleAttempt && name.isEmpty())) {
        Q_EMIT CheckFinished(false);
        return;
    }
    Report(name);
}

void TSipPortConflict::Report(QString name)
{
    reported_ = true;
    if (name.isEmpty())
        name = QStringLiteral("Unknown");
    const QString port = QString::number(Port);
    if (LogFile)
        LogFile(QStringLiteral("LINPHONE: Error 99: \"Could not start UDP transport on port %1\", Blocking "
                               "program is: ")
                    .arg(port) +
                name);
    // The texts name port 5060; another port is put in their place.
    auto text = [&](int item) {
        return (Lexicon ? Lexicon(item) : LexiconItem(item)).replace(QStringLiteral("5060"), port);
    };
    if (ShowMessage)
        ShowMessage(text(2) + name + text(3));
    Q_EMIT CheckFinished(true);
}
