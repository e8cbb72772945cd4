// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"
#include "sip/SecretMask.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>

// Callback with the object that raises it and one 8-bit text.
class TLinphoneThread;
using TAnsiStringEvent = std::function<void(TLinphoneThread* sender, const QByteArray& s)>;

// The process bridge to linphonec. A worker thread of its own starts linphonec as a child with stdin, stdout
// and stderr on pipes, reads its output and hands every piece to the GUI thread, one at a time and in arrival
// order: the worker waits until the GUI thread has handled a piece before it reads on. The bridge knows
// nothing of SIP.
//
// Owned through std::shared_ptr; the worker holds a reference of its own until linphonec has ended, so the
// owner may let go at any time. CutCallbacks() cuts the callbacks; after it the worker never waits for the
// GUI thread again, so teardown cannot deadlock.
class TLinphoneThread : public std::enable_shared_from_this<TLinphoneThread>
{
public:
    struct StartInfo
    {
        QString Program;          // absolute path of the program to run
        QStringList Arguments;    // arguments after the program name
        QStringList Environment;  // complete environment, "NAME=value" each
        QString WorkingDirectory; // empty: the current folder
    };

    static std::shared_ptr<TLinphoneThread> Create(StartInfo info);
    ~TLinphoneThread();
    TLinphoneThread(const TLinphoneThread&) = delete;
    TLinphoneThread& operator=(const TLinphoneThread&) = delete;

    // Set before Start(); called on the GUI thread only.
    TAnsiStringEvent OnResponseEvent; // a piece of stdout
    TAnsiStringEvent OnErrorOutput;   // a piece of stderr
    LogFn LogEvent;                   // receives "LINPHONE_THREAD: " + message
    // What of a piece of stdout is logged (after secrets are masked); empty: no log line. Unset: all of it.
    std::function<QByteArray(const QByteArray&)> OutputLogFilter;

    // Starts the worker. Call on the GUI thread, once.
    void Start();

    // Sends text + CR LF with one write and logs ">>>" + the line (quiet: no log line when it went out).
    // Never blocks and never raises SIGPIPE: returns false (and logs that nothing went out) before the pipe
    // exists, after linphonec has ended or when the pipe is full.
    bool WriteToInputPipe(const QByteArray& text, bool quiet = false);

    // Texts never to appear in the log: hidden in the ">>>" lines and in logged output.
    void AddSecret(const QByteArray& secret);

    // Cuts the callbacks. Output that arrives afterwards is read and dropped.
    void CutCallbacks();

    // Waits up to timeoutMs for linphonec to end; true when it has ended (or never started).
    bool WaitForEnd(int timeoutMs);
    // SIGKILL to the child when it is still alive (or as soon as it has been started).
    void KillChild();

    pid_t ChildPid() const;
    bool Finished() const;
    // When output was last read from linphonec (std::chrono::steady_clock, milliseconds); 0: never.
    qint64 LastOutputMs() const { return lastOutputMs_.load(); }
    static qint64 SteadyNowMs();

private:
    enum class ItemKind
    {
        Log,
        Stdout,
        Stderr
    };
    struct Item
    {
        ItemKind Kind;
        QByteArray Data;
        QString Text;
    };

    explicit TLinphoneThread(StartInfo info);
    void Body();
    bool CreateInputPipe();
    bool Spawn();
    void PumpOutput();
    bool ReadAvailable(int& fd, QByteArray& into);
    bool WriteLine(const QByteArray& text, bool fromWorker, bool quiet = false);
    void WorkerLog(const QString& message);
    void Deliver(Item item);
    void DeliverOnGui();
    void LogOnGui(const QString& message);
    void CloseInput();
    bool isDetached() const;

    StartInfo info_;

    std::mutex inputMutex_; // guards inFd_ against a close while a command is written
    int inFd_ = -1;

    int outFd_ = -1, errFd_ = -1;                      // worker only
    int childIn_ = -1, childOut_ = -1, childErr_ = -1; // the child's ends, worker only

    mutable std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    pid_t pid_ = -1;
    bool started_ = false;
    bool exited_ = false; // the child has been reaped
    bool callbacksCut_ = false;
    bool finished_ = false;
    bool delivering_ = false;
    bool killRequested_ = false;
    std::optional<Item> pending_;
    TSecretMask inputMask_, outMask_, errMask_;
    std::atomic<qint64> lastOutputMs_{0};
};
