// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/MjpegClient.h"

#include "base/WorkerThreads.h"
#include "video/AviRecordingFile.h"
#include "video/JpegDecoder.h"
#include "video/MjpegParser.h"
#include "video/TcpClient.h"

#include <QObject>
#include <QPointer>
#include <QSemaphore>
#include <QThread>

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Blocks the calling thread without watching the stop flag, so callers keep each sleep to 100 ms
// and check the flag between sleeps; a stop then waits at most that long.
void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// Connects the parser to the client: cut-out pictures go to picture(), log lines to log(), and the
// parser asks the stop flag so that nothing more is reported once the worker is ending.
class TMJPEG::PictureSink : public TMjpegParser::Sink
{
public:
    explicit PictureSink(TMJPEG& client) : client_(client) {}
    void Picture(const QByteArray& pictureWithTrailer) override { client_.picture(pictureWithTrailer); }
    void Log(const QString& line) override { client_.log(line); }
    bool StopRequested() override { return client_.KonecMJPEG.load(); }

private:
    TMJPEG& client_;
};

// Kept in a shared_ptr held both by the client and by every queued hand-off, so a hand-off that
// runs after the client is gone touches only this object.
struct TMJPEG::Shared
{
    StopFlag konec;

    // Tells "no context was given" (callbacks run on the worker) from "the context was given and
    // has since been destroyed", which a null QPointer alone cannot.
    bool hasContext = false;
    QPointer<QObject> context; // read on the GUI thread only
    QThread* guiThread = nullptr;

    // The relay is the target of the hand-offs; it lives on the GUI thread and goes with the context
    // object or with the client. Posting and its end exclude each other.
    std::mutex gateMutex;
    QObject* relay = nullptr;
    // True from construction with a context until the relay is destroyed or the client ends;
    // runOnGui posts only while holding gateMutex and seeing it true, so nothing is posted to a
    // relay that is being deleted.
    bool gateOpen = false;

    // Copies of the client's callbacks, taken at start.
    std::function<void(const QString&)> log, state;
    std::function<void(const QImage&)> picture;

    std::mutex lastMutex;
    QByteArray lastPicture;

    // At most one picture is on its way to the GUI thread: the worker decodes the next one meanwhile, and
    // waits only when the GUI thread has not yet taken the previous one.
    QSemaphore pictureSlot{1};

    // Without a context the callbacks always count as wanted; with one, the QPointer turns null
    // once the context object is destroyed.
    bool contextAlive() const { return !hasContext || !context.isNull(); }
    bool gateIsOpen()
    {
        std::lock_guard lock(gateMutex);
        return gateOpen;
    }
};

namespace {

// Receiver of the queued hand-offs, living on the context's thread; its destructor runs onEnd_,
// which closes the gate so that no later call is posted to it.
class GuiRelay : public QObject
{
public:
    explicit GuiRelay(std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {}
    ~GuiRelay() override { onEnd_(); }

private:
    std::function<void()> onEnd_;
};

} // namespace

// The constructor is private and Start() needs shared_from_this(), so the client can exist only
// inside a shared_ptr made here.
std::shared_ptr<TMJPEG> TMJPEG::Create(QObject* guiContext)
{
    return std::shared_ptr<TMJPEG>(new TMJPEG(guiContext));
}

// KonecMJPEG is a reference into shared_, so shared_ must be declared, and therefore built, before
// it.
TMJPEG::TMJPEG(QObject* guiContext) : shared_(std::make_shared<Shared>()), KonecMJPEG(shared_->konec)
{
    if (!guiContext)
        return;
    Shared& s = *shared_;
    s.hasContext = true;
    s.context = guiContext;
    s.guiThread = guiContext->thread();
    // The relay holds only a weak_ptr, so it never keeps Shared alive; when Shared is already gone
    // there is no gate left to close.
    auto* relay = new GuiRelay([weak = std::weak_ptr<Shared>(shared_)] {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->gateMutex);
            s->gateOpen = false;
        }
    });
    // Qt allows a parent only on the same thread; otherwise the relay is moved to the context's
    // thread and deleted there when the context is destroyed.
    if (guiContext->thread() == QThread::currentThread()) {
        relay->setParent(guiContext);
    } else {
        relay->moveToThread(guiContext->thread());
        QObject::connect(guiContext, &QObject::destroyed, relay, &QObject::deleteLater);
    }
    s.relay = relay;
    s.gateOpen = true;
}

// If the relay already ended with the context, gateOpen is false and the relay is not touched
// again; otherwise the gate is closed and the relay is deleted on its own thread.
TMJPEG::~TMJPEG()
{
    std::lock_guard lock(shared_->gateMutex);
    if (shared_->gateOpen) {
        shared_->gateOpen = false;
        shared_->relay->deleteLater();
    }
}

// The password is sent as it stands after "Basic", so it must already be the encoded token; host
// "cam" with an empty password gives the GET line, User-Agent, "Host: cam" and the closing empty
// line.
QByteArray TMJPEG::RequestBytes(const QString& host, const QString& password)
{
    QByteArray request = "GET /video.mjpg HTTP/1.1\r\nUser-Agent: 1\r\nHost: " + host.toLocal8Bit() + "\r\n";
    if (!password.isEmpty())
        request += "Authorization: Basic " + password.toLocal8Bit() + "\r\n";
    return request + "\r\n";
}

// exchange() makes a second call return at once. The worker holds shared_from_this() and drops it
// before setting finished_, so once Finished() is true the worker no longer keeps the client
// alive. The stop routine holds only a weak_ptr and closes tcp_ to end the worker's connection.
void TMJPEG::Start()
{
    if (started_.exchange(true))
        return;
    shared_->log = LogEvent;
    shared_->state = StateChanged;
    shared_->picture = PictureReady;
    StartWorkerThread(
        [self = shared_from_this(), finished = finished_]() mutable {
            self->Execute();
            self.reset();
            finished->store(true);
        },
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->KonecMJPEG = true;
                self->tcp_.Close();
            }
        },
        "video");
}

void TMJPEG::BeginRecording(int countCap)
{
    recorder_.Begin(countCap);
}

void TMJPEG::BeginRecordingToFile(const TRecordingPlan& plan)
{
    recorder_.BeginToFile(TAviRecordingFile::Start(plan));
}

std::optional<TAVICollection> TMJPEG::TakeRecording()
{
    return recorder_.Take();
}

// The stored picture still ends with the stream trailer, which is cut off here; anything no longer
// than the trailer gives an empty array.
QByteArray TMJPEG::LastJpeg() const
{
    std::lock_guard lock(shared_->lastMutex);
    const QByteArray& last = shared_->lastPicture;
    return last.size() > TMjpegParser::TrailerLength ? last.first(last.size() - TMjpegParser::TrailerLength)
                                                     : QByteArray();
}

// With no context, or when already on the GUI thread, fn runs at once, since waiting for a queued
// call on one's own thread would never end. The post happens under gateMutex so the relay cannot
// end between the check and the post. The wait polls every 20 ms because a call posted to a relay
// that dies may never run.
void TMJPEG::runOnGui(std::function<void()> fn, bool wait)
{
    Shared& s = *shared_;
    if (!s.hasContext || s.guiThread == QThread::currentThread()) {
        fn();
        return;
    }
    auto done = std::make_shared<QSemaphore>(0);
    {
        std::lock_guard lock(s.gateMutex);
        if (!s.gateOpen)
            return;
        QMetaObject::invokeMethod(
            s.relay,
            [fn = std::move(fn), done] {
                fn();
                done->release();
            },
            Qt::QueuedConnection);
    }
    if (!wait)
        return;
    // Never wait for the GUI thread once the end flag is set or the context object is gone.
    while (!done->tryAcquire(1, 20)) {
        if (s.konec.load() || !s.gateIsOpen())
            return;
    }
}

// Dropped once the stop flag is set; the queued call checks the flag again, since it may have been
// set while the call waited in the GUI queue.
void TMJPEG::log(const QString& line)
{
    if (KonecMJPEG.load())
        return;
    runOnGui(
        [s = shared_, line] {
            if (s->contextAlive() && !s->konec.load() && s->log)
                s->log(line);
        },
        true);
}

// quiet_ is set by the back-off while a failure repeats, so the connect and send lines of those
// attempts are not logged.
void TMJPEG::logRoutine(const QString& line)
{
    if (!quiet_)
        log(line);
}

// failed_ keeps Execute from counting a second failure for the same connection; the back-off
// decides which lines are logged, and it may return none for a repeated failure.
void TMJPEG::fail(const QString& text)
{
    failed_ = true;
    for (const QString& line : Backoff->Failed(text))
        log(line);
}

// The report waits only while the worker is still running; the final "0" follows the stop and is
// only queued, and unlike log lines it is delivered after the stop.
void TMJPEG::report(const QString& state)
{
    runOnGui(
        [s = shared_, state] {
            if (s->contextAlive() && s->state)
                s->state(state);
        },
        !KonecMJPEG.load());
}

// Waits in 20 ms steps for the GUI thread to take the previous picture; false on stop or once the
// gate closes, and the caller then drops the picture.
bool TMJPEG::takePictureSlot()
{
    Shared& s = *shared_;
    while (!s.pictureSlot.tryAcquire(1, 20)) {
        if (s.konec.load() || !s.gateIsOpen())
            return false;
    }
    return true;
}

// The picture is decoded on the worker at the display size. The first good picture of a connection
// ends the quiet phase, logs the back-off's success lines and sends a "1" that was held back.
void TMJPEG::picture(const QByteArray& pictureWithTrailer)
{
    const QImage image = decoder_->Decode(pictureWithTrailer, displaySize_);
    const bool fExcept = image.isNull();
    if (!fExcept && !gotPicture_) {
        gotPicture_ = true;
        quiet_ = false;
        for (const QString& line : Backoff->Succeeded())
            log(line);
        if (upPending_) {
            upPending_ = false;
            report(QStringLiteral("1"));
        }
    }
    if (fExcept) {
        log(QStringLiteral("MJPEG: POINT J except JPEGImage.LoadFromStream(JPEGStream)"));
    } else if (!KonecMJPEG.load() && takePictureSlot()) {
        // Hand-offs keep their order, so the picture still arrives before any later log line or report.
        runOnGui(
            [s = shared_, image, pictureWithTrailer] {
                // The slot is given back first, so the worker never stays blocked on a picture
                // that is dropped here.
                s->pictureSlot.release();
                if (!s->contextAlive() || s->konec.load())
                    return;
                {
                    std::lock_guard lock(s->lastMutex);
                    s->lastPicture = pictureWithTrailer;
                }
                if (s->picture)
                    s->picture(image);
            },
            false);
    }
    // Only decodable pictures are offered to the recorder, with their trailer still attached.
    if (!fExcept && !KonecMJPEG.load() &&
        recorder_.Offer(pictureWithTrailer) == TFrameRecorder::OfferResult::BudgetReached)
        log(QStringLiteral("MJPEG: recording holds %1 MiB of pictures, further pictures of this call are "
                           "not recorded")
                .arg(TFrameRecorder::ByteBudget / (1024 * 1024)));
}

// DisplaySize is copied once per run, so a change after Start has no effect. The loop goes round
// again only when a connection ends without the stop flag, for example after a failed send: such a
// connection without a picture counts as a failure, and the next attempt waits for the back-off
// pause.
void TMJPEG::Execute()
{
    displaySize_ = DisplaySize;
    decoder_ = std::make_unique<TJpegDecoder>();
    if (!Backoff)
        Backoff = std::make_shared<TFailureBackoff>();
    int pauseMs = Backoff->BeginAttempt();
    quiet_ = Backoff->Quiet();
    logRoutine(QStringLiteral("MJPEG: start thread"));
    Chyba_spojeni = 0;
    const QByteArray request = RequestBytes(DestinationAdr, Password);
    try {
        while (!KonecMJPEG.load()) {
            // After a failure the station is asked again only after the back-off pause.
            if (pauseMs > 0 && KonecMJPEG.WaitFor(pauseMs))
                break;
            gotPicture_ = false;
            failed_ = false;
            upPending_ = false;
            connectStep(tcp_, request);
            readLoop(tcp_, request);
            // A connection that ended without a picture, not by the panel's stop, is a failure of the
            // station.
            if (!gotPicture_ && !failed_ && !KonecMJPEG.load())
                fail(QStringLiteral("MJPEG: ERROR the station closed the connection without a picture"));
            if (KonecMJPEG.load())
                break;
            pauseMs = Backoff->BeginAttempt();
            quiet_ = Backoff->Quiet();
        }
    } catch (const std::exception&) {
        // A failure inside the worker ends it like a stop; the final report still follows.
        KonecMJPEG = true;
    }
    // The connection is closed before the final "0" report.
    tcp_.Disconnect();
    SleepMs(100);
    report(QStringLiteral("0"));
}

// A failed connect counts as a failure and sets the stop flag, which ends the worker. A failed
// send only disconnects, so readLoop finds the connection closed and returns at once.
void TMJPEG::connectStep(TTcpClient& tcp, const QByteArray& request)
{
    if (!tcp.Connect(DestinationAdr, VideoPort, ConnectTimeoutMs, [this] { return KonecMJPEG.load(); })) {
        if (!KonecMJPEG.load())
            fail(QStringLiteral("MJPEG: ERROR Can not connect TCPClient to ") + DestinationAdr);
        KonecMJPEG = true;
        return;
    }
    if (tcp.SendAll(request, SendTimeoutMs)) {
        logRoutine(QStringLiteral("MJPEG: send question GET, Result= OK"));
    } else {
        tcp.Disconnect();
        logRoutine(QStringLiteral("MJPEG: send question GET, Result= Error"));
    }
    // Within a run of failures the video counts as up only once a picture has come.
    if (quiet_)
        upPending_ = true;
    else
        report(QStringLiteral("1"));
}

// Two waits in a row without data end the worker: the first resends the request, the second gives
// up, so with DataWaitMs at 2000 about 4 s of silence stops it. A read of zero or fewer bytes is
// still fed to the parser, which then does nothing.
void TMJPEG::readLoop(TTcpClient& tcp, const QByteArray& request)
{
    TMjpegParser parser;
    PictureSink sink(*this);
    std::vector<char> buffer(ReceiveBufferSize);
    bool firstBlock = true;
    const auto stop = [this] { return KonecMJPEG.load(); };
    while (tcp.Connected() && !KonecMJPEG.load()) {
        if (tcp.WaitReadable(DataWaitMs, stop) != TTcpClient::Readiness::Data) {
            if (Chyba_spojeni != 0 || KonecMJPEG.load()) {
                tcp.Disconnect();
                Chyba_spojeni = 0;
                if (!KonecMJPEG.load())
                    fail(QStringLiteral("MJPEG: not answer, terminating thread."));
                KonecMJPEG = true;
                return;
            }
            if (tcp.SendAll(request, SendTimeoutMs)) {
                logRoutine(QStringLiteral("MJPEG: repeat question GET, Result= OK"));
            } else {
                tcp.Disconnect();
                logRoutine(QStringLiteral("MJPEG: repeat question GET, Result= Error"));
            }
            ++Chyba_spojeni;
            continue;
        }
        Chyba_spojeni = 0;
        const qsizetype received = tcp.Read(buffer.data(), ReceiveBufferSize);
        // Only the first block that holds data is checked for an HTTP refusal, because the reply's
        // status line comes before any picture.
        if (firstBlock && received > 0) {
            firstBlock = false;
            // The station refuses the video (wrong credentials, no such path, an error): the client gives
            // up, and the next one asks again only after the back-off pause.
            if (const std::optional<QString> refusal =
                    TFailureBackoff::HttpRefusal(QByteArray::fromRawData(buffer.data(), received))) {
                fail(QStringLiteral("MJPEG: ERROR HTTP: ") + *refusal);
                tcp.Disconnect();
                KonecMJPEG = true;
                return;
            }
        }
        // After a server-error block the worker pauses up to ServerErrorPauses × 100 ms, that is 4
        // s, checking the stop flag every 100 ms.
        if (parser.Feed(buffer.data(), received, sink) == TMjpegParser::BlockResult::ServerError) {
            for (int i = 0; i < ServerErrorPauses && !KonecMJPEG.load(); ++i)
                SleepMs(100);
        }
    }
}
