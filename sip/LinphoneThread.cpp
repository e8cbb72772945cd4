// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/LinphoneThread.h"

#include "base/WorkerThreads.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Each poll waits at most this long, so the child's exit is checked at least this often.
constexpr int kTimeSliceMs = 200;
// linphonec's readline echo arrives one character per write; a short pause after the first byte lets a
// burst come in as one piece.
constexpr int kGatherMs = 20;

const char* const kPipeError =
    "error 43235:  cannot create TPJPIPE, method TForm1.LinphoneInitializationTimerTimer ";
const char* const kRunError =
    "error 344: run  linphonec.exe,  method TForm1.LinphoneInitializationTimerTimer";

void closeFd(int& fd)
{
    // The descriptor is set to -1 afterwards, so a second call on it does nothing.
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A write to a pipe whose reader is gone fails with EPIPE; the SIGPIPE that comes with it is kept blocked
// on this thread and consumed, so the program does not depend on how SIGPIPE is disposed of.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size)
{
    sigset_t pipeSet, oldSet, pendingSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    sigpending(&pendingSet);
    // A SIGPIPE already pending before the write is left alone, so only one raised by this write
    // is consumed.
    const bool wasPending = sigismember(&pendingSet, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int savedErrno = errno;
    if (n < 0 && savedErrno == EPIPE && !wasPending) {
        const timespec zero{0, 0};
        // A zero timeout takes the pending signal without waiting and returns at once if none is
        // there.
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    // The mask calls may change errno, so the write's errno is restored for the caller's EAGAIN
    // check.
    errno = savedErrno;
    return n;
}

} // namespace

std::shared_ptr<TLinphoneThread> TLinphoneThread::Create(StartInfo info)
{
    // Start and Deliver take shared_from_this, which needs the object to be owned by a shared_ptr
    // from the start.
    return std::shared_ptr<TLinphoneThread>(new TLinphoneThread(std::move(info)));
}

TLinphoneThread::TLinphoneThread(StartInfo info) : info_(std::move(info)) {}

TLinphoneThread::~TLinphoneThread()
{
    CloseInput();
    closeFd(outFd_);
    closeFd(errFd_);
}

void TLinphoneThread::Start()
{
    {
        std::lock_guard lock(mutex_);
        // Set before the worker runs, so WaitForEnd no longer returns at once because of
        // !started_.
        started_ = true;
    }
    // Stopping it at exit cuts the callbacks, so the reader never waits for the GUI thread again, and ends
    // linphonec, so the reader's pipes close.
    StartWorkerThread([self = shared_from_this()] { self->Body(); },
                      [weak = weak_from_this()] {
                          if (auto self = weak.lock()) {
                              self->CutCallbacks();
                              self->KillChild();
                          }
                      },
                      "linphonec");
}

void TLinphoneThread::AddSecret(const QByteArray& secret)
{
    std::lock_guard lock(mutex_);
    // The input echo, stdout and stderr each have their own mask, so one secret goes into all
    // three.
    inputMask_.AddSecret(secret);
    outMask_.AddSecret(secret);
    errMask_.AddSecret(secret);
}

void TLinphoneThread::CutCallbacks()
{
    {
        std::lock_guard lock(mutex_);
        callbacksCut_ = true;
    }
    // Wakes a Deliver waiting for the GUI thread, which then returns without its item being
    // handled.
    changed_.notify_all();
}

bool TLinphoneThread::WaitForEnd(int timeoutMs)
{
    std::unique_lock lock(mutex_);
    // Returns true when the child exited, Body finished or Start was never called. Returns false
    // on timeout.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return exited_ || finished_ || !started_; });
}

void TLinphoneThread::KillChild()
{
    std::lock_guard lock(mutex_);
    // Recorded even before there is a child, so Spawn kills one that is forked after this call.
    killRequested_ = true;
    // The child is reaped under this lock, so an unreaped pid is still ours.
    if (pid_ > 0 && !exited_)
        ::kill(pid_, SIGKILL);
}

bool TLinphoneThread::Finished() const
{
    std::lock_guard lock(mutex_);
    return finished_;
}

bool TLinphoneThread::WriteToInputPipe(const QByteArray& text, bool quiet)
{
    return WriteLine(text, false, quiet);
}

qint64 TLinphoneThread::SteadyNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool TLinphoneThread::WriteLine(const QByteArray& text, bool fromWorker, bool quiet)
{
    const QByteArray line = text + "\r\n";
    bool written = false, full = false;
    {
        std::lock_guard lock(inputMutex_);
        if (inFd_ >= 0) {
            // The pipe is non-blocking, and a partial write counts as not written. EAGAIN means
            // the pipe is full because linphonec is not reading.
            written = writeWithoutSigpipe(inFd_, line.constData(), size_t(line.size())) == line.size();
            full = !written && errno == EAGAIN;
        }
    }
    // Quiet lines reach the log only when they could not be sent.
    if (written && quiet)
        return true;
    QByteArray shown;
    {
        std::lock_guard lock(mutex_);
        // The masks are shared with AddSecret, so masking is done under mutex_.
        shown = inputMask_.MaskComplete(line);
    }
    // The failure texts drop the "\r\n" with chopped(2). The sent line is logged with it.
    const QString message = written ? QStringLiteral(">>>") + QString::fromLocal8Bit(shown)
                            : full  ? QStringLiteral("not sent, linphonec does not read: ") +
                                         QString::fromLocal8Bit(shown.chopped(2))
                                   : QStringLiteral("not sent, linphonec is not running: ") +
                                         QString::fromLocal8Bit(shown.chopped(2));
    // On the worker thread the message goes through Deliver, so LogEvent is only ever called on
    // the GUI thread.
    if (fromWorker)
        WorkerLog(message);
    else
        LogOnGui(message);
    return written;
}

void TLinphoneThread::CloseInput()
{
    std::lock_guard lock(inputMutex_);
    closeFd(inFd_);
}

bool TLinphoneThread::CreateInputPipe()
{
    int fds[2];
    // The read end becomes the child's stdin. The write end stays here and is made non-blocking,
    // so WriteLine never hangs.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::lock_guard lock(inputMutex_);
    childIn_ = fds[0];
    inFd_ = fds[1];
    setNonBlocking(inFd_);
    return true;
}

void TLinphoneThread::Body()
{
    bool pipesOk = CreateInputPipe();
    // A lone "\r\n" goes into the pipe before the child exists, so it is the first input linphonec
    // reads.
    if (pipesOk)
        WriteLine(QByteArray(), true);
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // When the input pipe failed, no output pipes are made and their descriptors stay -1.
    if (pipesOk && (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0))
        pipesOk = false;
    if (!pipesOk)
        WorkerLog(QString::fromLatin1(kPipeError));
    outFd_ = outPipe[0];
    childOut_ = outPipe[1];
    errFd_ = errPipe[0];
    childErr_ = errPipe[1];

    try {
        WorkerLog(QStringLiteral("starting linphonec "));
        // Once the owner is gone nobody would read or end linphonec: it is not started any more.
        if (!isDetached()) {
            if (!pipesOk || !Spawn())
                WorkerLog(QString::fromLatin1(kRunError));
            else
                PumpOutput();
        }
    } catch (...) {
        WorkerLog(QStringLiteral("error 44332 method LinphoneInitialization.") + QStringLiteral(": ") +
                  CurrentExceptionText());
    }
    WorkerLog(QStringLiteral("MESSAGE: linhonec.exe process ends. "));

    // Every descriptor is closed before finished_ is set, so WaitForEnd wakes up only after
    // cleanup.
    CloseInput();
    closeFd(childIn_);
    closeFd(childOut_);
    closeFd(childErr_);
    closeFd(outFd_);
    closeFd(errFd_);
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

bool TLinphoneThread::Spawn()
{
    if (info_.Program.isEmpty())
        return false;
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls are made.
    const QByteArray program = info_.Program.toLocal8Bit();
    const QByteArray workDir = info_.WorkingDirectory.toLocal8Bit();
    std::vector<QByteArray> argStore{program};
    for (const QString& a : info_.Arguments)
        argStore.push_back(a.toLocal8Bit());
    std::vector<QByteArray> envStore;
    for (const QString& e : info_.Environment)
        envStore.push_back(e.toLocal8Bit());
    std::vector<char*> argv, envp;
    for (QByteArray& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (QByteArray& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // The write end closes on a successful execve, so the read below sees end of file. A failing
    // child writes its errno there instead.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0)
        return false;
    // Taken before fork, so the child can tell that the parent died before PR_SET_PDEATHSIG was in
    // place.
    const pid_t parent = ::getpid();
    const int childIn = childIn_, childOut = childOut_, childErr = childErr_;
    const pid_t pid = ::fork();
    if (pid < 0) {
        closeFd(status[0]);
        closeFd(status[1]);
        return false;
    }
    if (pid == 0) {
        // linphonec must not outlive the program: with its stdin gone it would spin a core forever.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent is already gone, the death signal would never come, so the child exits.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(childIn, 0);
        ::dup2(childOut, 1);
        ::dup2(childErr, 2);
        struct sigaction dfl
        {
        };
        dfl.sa_handler = SIG_DFL;
        // Ignored dispositions survive execve, so these signals are set back to default for
        // linphonec.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        // The signal mask is also inherited across execve and is cleared here.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::umask(077); // linphonec's own files hold account data
#ifdef SYS_close_range
        ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
        // A failed chdir is reported through the status pipe like a failed execve. Descriptors
        // marked close-on-exec are still open at this point.
        if (!workDir.isEmpty() && ::chdir(workDir.constData()) != 0) {
            const int e = errno;
            [[maybe_unused]] ssize_t ignored = ::write(status[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        const int e = errno;
        [[maybe_unused]] ssize_t ignored = ::write(status[1], &e, sizeof e);
        ::_exit(127);
    }
    // The parent's copy of the write end must close, or the read below would never see end of
    // file.
    closeFd(status[1]);
    {
        std::lock_guard lock(mutex_);
        pid_ = pid;
        // Checked under the same lock KillChild uses, so a kill asked for during fork is not lost.
        if (killRequested_)
            ::kill(pid, SIGKILL);
    }
    // The parent drops the child's pipe ends, so the output pipes reach end of file once linphonec
    // exits.
    closeFd(childIn_);
    closeFd(childOut_);
    closeFd(childErr_);
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(status[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    closeFd(status[0]);
    // A child that failed before or in execve is reaped under the lock and marked exited, so
    // KillChild never signals its pid.
    if (n > 0) {
        std::lock_guard lock(mutex_);
        ::waitpid(pid, nullptr, 0);
        exited_ = true;
        return false;
    }
    // ReadAvailable relies on EAGAIN to know when a pipe is drained.
    setNonBlocking(outFd_);
    setNonBlocking(errFd_);
    return true;
}

bool TLinphoneThread::ReadAvailable(int& fd, QByteArray& into)
{
    if (fd < 0)
        return false;
    char buf[4096];
    // A child that writes without pause still gets its output handed on in pieces of bounded size.
    constexpr qsizetype kMaxPiece = 256 * 1024;
    // The size check comes before each read, so one piece holds at most 256 KiB plus 4095 bytes.
    while (into.size() < kMaxPiece) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, n);
            // The time of the latest output is stored atomically, so other threads can read it
            // without the mutex.
            lastOutputMs_.store(SteadyNowMs());
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // With the fd now -1, PumpOutput leaves it out of later polls.
        closeFd(fd); // end of file or a broken pipe
        return false;
    }
    return true;
}

void TLinphoneThread::PumpOutput()
{
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        for (int fd : {outFd_, errFd_})
            if (fd >= 0)
                fds[count++] = pollfd{fd, POLLIN, 0};
        // With both pipes closed, count is 0 and poll simply sleeps for the time slice.
        if (::poll(count ? fds : nullptr, count, kTimeSliceMs) > 0)
            ::usleep(kGatherMs * 1000);

        bool exited = false;
        {
            std::lock_guard lock(mutex_);
            int status = 0;
            // Reaping happens under mutex_, the same lock KillChild takes before it signals pid_.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                exited = true;
            }
        }
        if (exited)
            changed_.notify_all();
        // Output printed just before the end is still in the pipes: read it after the exit was seen.
        QByteArray err, out;
        // In each round, stderr is handed on before stdout.
        ReadAvailable(errFd_, err);
        ReadAvailable(outFd_, out);
        if (!err.isEmpty())
            Deliver(Item{ItemKind::Stderr, err, {}});
        if (!out.isEmpty())
            Deliver(Item{ItemKind::Stdout, out, {}});
        // The round that sees the exit still reads and delivers what is left, then ends the loop.
        if (exited)
            return;
    }
}

void TLinphoneThread::WorkerLog(const QString& message)
{
    Deliver(Item{ItemKind::Log, {}, message});
}

void TLinphoneThread::Deliver(Item item)
{
    // The worker blocks until the GUI thread has handled the item or the callbacks are cut.
    // pending_ holds at most one item.
    std::unique_lock lock(mutex_);
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application or after a cut, the item is dropped.
    if (callbacksCut_ || !app)
        return;
    pending_ = std::move(item);
    QMetaObject::invokeMethod(
        app, [self = shared_from_this()] { self->DeliverOnGui(); }, Qt::QueuedConnection);
    // wait releases mutex_ while the GUI thread works on the item.
    changed_.wait(lock, [this] { return !pending_ || callbacksCut_; });
    pending_.reset();
}

void TLinphoneThread::DeliverOnGui()
{
    Item item;
    QByteArray shown;
    {
        std::lock_guard lock(mutex_);
        // A call that finds no item, a cut, or an earlier call still running returns without
        // touching the item.
        if (!pending_ || callbacksCut_ || delivering_)
            return;
        delivering_ = true;
        item = *pending_;
        // Masking is done on the copy under the lock. The callbacks below still get the unmasked
        // item.Data.
        if (item.Kind == ItemKind::Stdout)
            shown = outMask_.MaskStreamPiece(item.Data);
        else if (item.Kind == ItemKind::Stderr)
            shown = errMask_.MaskStreamPiece(item.Data);
    }
    try {
        switch (item.Kind) {
        case ItemKind::Log:
            LogOnGui(item.Text);
            break;
        case ItemKind::Stdout:
            // The filter only shapes what is logged; an empty result logs nothing.
            if (OutputLogFilter)
                shown = OutputLogFilter(shown);
            if (!shown.isEmpty())
                LogOnGui(QString::fromLocal8Bit(shown));
            // The cut is checked again, since it may have happened while logging.
            if (OnResponseEvent && !isDetached())
                OnResponseEvent(this, item.Data);
            break;
        case ItemKind::Stderr:
            LogOnGui(QStringLiteral("STDERR: ") + QString::fromLocal8Bit(shown));
            if (OnErrorOutput && !isDetached())
                OnErrorOutput(this, item.Data);
            break;
        }
    } catch (...) {
        LogOnGui(QStringLiteral("error 3751122: TForm1.ResponseTimerTimer.") + QStringLiteral(": ") +
                 CurrentExceptionText());
    }
    {
        std::lock_guard lock(mutex_);
        delivering_ = false;
        // Clearing pending_ and the notify below release the waiting Deliver.
        pending_.reset();
    }
    changed_.notify_all();
}

bool TLinphoneThread::isDetached() const
{
    std::lock_guard lock(mutex_);
    return callbacksCut_;
}

void TLinphoneThread::LogOnGui(const QString& message)
{
    // Nothing is logged once the thread is detached.
    if (!LogEvent || isDetached())
        return;
    try {
        LogEvent(QStringLiteral("LINPHONE_THREAD: ") + message);
    } catch (...) {
        // If LogEvent throws, the message goes to the log file along with the exception text.
        LogToFile(QStringLiteral("LINPHONE: LINPHONE_THREAD: ") + message + QStringLiteral(" (log: ") +
                  CurrentExceptionText() + QLatin1Char(')'));
    }
}

pid_t TLinphoneThread::ChildPid() const
{
    std::lock_guard lock(mutex_);
    return pid_;
}
