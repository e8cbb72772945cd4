// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/SipPortConflict.h"

#include "base/Lexicon.h"
#include "base/Support.h"
#include "base/WorkerThreads.h"
#include "sip/UdpPortOwner.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <exception>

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
    return FindPortOwnerOf(OwnPid ? OwnPid() : 0, LocalAddress, Port, ownHolds);
}

QString TSipPortConflict::FindPortOwnerOf(qint64 own, const QString& localAddress, int port, bool* ownHolds)
{
    QList<QByteArray> ownAddresses;
    QList<UdpPortHolder> others;
    for (const UdpPortHolder& h : FindUdpPortHoldersWithAddresses(port)) {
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
    if (wanted.isEmpty() && !UdpProcAddress(localAddress).isEmpty())
        wanted.append(UdpProcAddress(localAddress));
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
    // The search reads every process's open files in /proc, which takes long on a busy machine: it runs
    // on a worker and reports back to this object, if it still exists.
    const qint64 own = OwnPid ? OwnPid() : 0;
    QPointer<TSipPortConflict> self(this);
    StartWorkerThread(
        [self, own, address = LocalAddress, port = Port, singleAttempt, attemptsLeft] {
            bool ownHolds = false;
            QString name, failure;
            try {
                name = FindPortOwnerOf(own, address, port, &ownHolds);
            } catch (const std::exception& e) {
                failure = QString::fromLocal8Bit(e.what());
            } catch (...) {
                failure = QStringLiteral("unknown error");
            }
            QCoreApplication* app = QCoreApplication::instance();
            if (!app)
                return;
            QMetaObject::invokeMethod(
                app,
                [self, singleAttempt, attemptsLeft, name, ownHolds, failure] {
                    if (self)
                        self->Attempted(singleAttempt, attemptsLeft, name, ownHolds, failure);
                },
                Qt::QueuedConnection);
        },
        [] {}, "sip port search");
}

void TSipPortConflict::Attempted(bool singleAttempt, int attemptsLeft, const QString& name, bool ownHolds,
                                 const QString& failure)
{
    if (!failure.isEmpty() && LogFile)
        LogFile(QStringLiteral("LINPHONE: ERROR search for the holder of UDP port 5060: ") + failure);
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
