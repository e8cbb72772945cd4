// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/FFmpegReader.h"

#include "base/WorkerThreads.h"
#include "video/AvErrorText.h"
#include "video/AviRecordingFile.h"
#include "video/FrameScaler.h"
#include "video/HttpStream.h"
#include "video/MjpegParser.h"
#include "video/MkvRecordingFile.h"

#include <QObject>
#include <QThread>
#include <QUrlQuery>

#include <chrono>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace {

using Clock = std::chrono::steady_clock;

// Lives on the GUI thread and exists only to receive queued hand-offs; its destructor runs the end
// callback, which closes the reader's gate so that no hand-off is queued to a deleted object.
class GuiRelay : public QObject
{
public:
    // onEnd holds only a weak reference to the shared state, so it does nothing when the reader's
    // state is already gone.
    explicit GuiRelay(std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {}
    ~GuiRelay() override { onEnd_(); }

private:
    std::function<void()> onEnd_;
};

// What FFmpeg's blocking calls poll: the stop flag and the current step's time limit.
struct Interrupt
{
    // Must be set before Check is first called; Check reads it without a null test.
    const StopFlag* stop = nullptr;
    // Steady-clock ticks since the clock's epoch, kept as a plain count so it can be atomic; zero
    // means every check after construction counts as timed out until Arm is called.
    std::atomic<Clock::rep> deadline{0};
    // Set by Check when the deadline passed, so that ReasonOf can word the failure as "timed out"
    // whatever code the interrupted call returns.
    std::atomic<bool> timedOut{false};

    // Called before each blocking step (open, stream probe, each packet read), so each step gets
    // its own full limit rather than sharing one.
    void Arm(int ms)
    {
        timedOut = false;
        deadline = (Clock::now() + std::chrono::milliseconds(ms)).time_since_epoch().count();
    }
    // The FFmpeg interrupt callback; it is also passed to the HTTP stream as its abort test. A
    // nonzero result makes the blocking call give up; the stop flag is checked first, so a stop
    // during a slow read is never reported as a timeout.
    static int Check(void* opaque)
    {
        auto* self = static_cast<Interrupt*>(opaque);
        if (self->stop->load())
            return 1;
        if (Clock::now().time_since_epoch().count() > self->deadline.load()) {
            self->timedOut = true;
            return 1;
        }
        return 0;
    }
};

// FFmpeg's error code for what ended an HTTP camera's answer; the reasons are then worded as for RTSP.
int HttpError(const THttpStream& http)
{
    // Broken and None both map to end of file, so ReasonOf words them "closed by the camera";
    // Other falls through to AVERROR_EXTERNAL, for which ReadOnce uses the stream's own error
    // text.
    switch (http.failure()) {
    case THttpStream::Failure::None:
    case THttpStream::Failure::Broken:
        return AVERROR_EOF;
    case THttpStream::Failure::Stopped:
        return AVERROR_EXIT;
    case THttpStream::Failure::TimedOut:
        return AVERROR(ETIMEDOUT);
    case THttpStream::Failure::Refused:
        return AVERROR(ECONNREFUSED);
    case THttpStream::Failure::HttpStatus: {
        const long status = http.Status();
        if (status == 401)
            return AVERROR_HTTP_UNAUTHORIZED;
        if (status == 403)
            return AVERROR_HTTP_FORBIDDEN;
        if (status == 404)
            return AVERROR_HTTP_NOT_FOUND;
        if (status == 400)
            return AVERROR_HTTP_BAD_REQUEST;
        // Any status not matched above: 500 and higher are server errors, everything else (for
        // example 402 or 302) counts as another 4xx answer.
        return status >= 500 ? AVERROR_HTTP_SERVER_ERROR : AVERROR_HTTP_OTHER_4XX;
    }
    case THttpStream::Failure::Other:
        break;
    }
    return AVERROR_EXTERNAL;
}

// The read callback of the custom AVIOContext. A positive count is passed through; zero or a
// negative result is turned into an FFmpeg error code, because FFmpeg expects an error (such as
// AVERROR_EOF) rather than zero at the end.
int ReadHttp(void* opaque, uint8_t* buffer, int size)
{
    auto* http = static_cast<THttpStream*>(opaque);
    const int n = http->Read(reinterpret_cast<char*>(buffer), size);
    return n > 0 ? n : HttpError(*http);
}

// Size of the buffer handed to avio_alloc_context; FFmpeg owns and may replace it afterwards.
constexpr int HttpBufferSize = 32768;

// The options of one open: FFmpeg leaves in it what it did not use.
struct OptionsGuard
{
    // After avformat_open_input it holds only the entries FFmpeg did not use; freed on
    // destruction.
    AVDictionary* dict = nullptr;
    OptionsGuard() = default;
    // Not copyable, so the dictionary is freed exactly once.
    OptionsGuard(const OptionsGuard&) = delete;
    OptionsGuard& operator=(const OptionsGuard&) = delete;
    ~OptionsGuard() { av_dict_free(&dict); }
};

} // namespace

// ---- the URL

TCameraUrl TCameraUrl::Parse(const QString& text, const QString& credentialToken)
{
    TCameraUrl c;
    // StrictMode makes malformed text invalid instead of being guessed at; an invalid result
    // returns a TCameraUrl whose valid flag stays false.
    QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("rtsp") && scheme != QLatin1String("http") &&
         scheme != QLatin1String("https")))
        return c;
    c.rtsp = scheme == QLatin1String("rtsp");
    QUrlQuery query(url);
    const QString transport = query.queryItemValue(QStringLiteral("transport")).toLower();
    // UDP is honoured only for RTSP; any other transport value, or none, means TCP.
    c.udp = c.rtsp && transport == QLatin1String("udp");
    // The transport and poll items are the program's own settings and are removed so that the
    // camera never sees them.
    query.removeAllQueryItems(QStringLiteral("transport"));
    if (query.hasQueryItem(QStringLiteral("poll"))) {
        bool ok = false;
        const int ms = query.queryItemValue(QStringLiteral("poll")).toInt(&ok);
        // A poll value is clamped to at least 100 ms; for example poll=50 gives 100, and a value
        // that is not a number gives DefaultPollMs.
        c.pollMs = ok ? std::max(ms, 100) : TFFmpegReader::DefaultPollMs;
        query.removeAllQueryItems(QStringLiteral("poll"));
    }
    url.setQuery(query);
    // Credentials in the URL itself win; the token is used only when the URL has no user name.
    if (url.userName().isEmpty() && !credentialToken.isEmpty()) {
        const QByteArray pair = QByteArray::fromBase64(credentialToken.toLatin1());
        const qsizetype colon = pair.indexOf(':');
        // colon > 0 requires a nonempty user name; a token without a colon, or starting with one,
        // adds nothing.
        if (colon > 0) {
            url.setUserName(QString::fromLocal8Bit(pair.left(colon)));
            url.setPassword(QString::fromLocal8Bit(pair.mid(colon + 1)));
        }
    }
    c.url = url;
    // The shown form drops user and password so log lines and status texts never carry them.
    c.shownUrl = url.toDisplayString(QUrl::RemoveUserInfo);
    c.valid = true;
    return c;
}

// ---- hand-offs to the GUI thread

struct TFFmpegReader::Shared
{
    StopFlag stop;
    // False when the reader was created without a GUI context; Post then runs every hand-off at
    // once on the calling thread.
    bool hasContext = false;
    QThread* guiThread = nullptr;
    std::mutex gateMutex;
    QObject* relay = nullptr;
    // Guarded by gateMutex; true from construction until the relay is deleted or the reader is
    // destroyed, whichever comes first.
    bool gateOpen = false;

    std::function<void(const QString&)> log, state, status;
    std::function<void(const QImage&)> picture;

    // The newest picture not yet taken by the GUI thread; at most one hand-off is queued for it.
    std::mutex pictureMutex;
    QImage pending;
    QByteArray pendingJpeg;
    // True while one hand-off for pending is queued; later pictures only replace pending, so the
    // GUI never falls behind by more than one picture.
    bool posted = false;
    // The JPEG of the picture the GUI thread last took; empty for non-JPEG streams.
    QByteArray lastJpeg;
};

std::shared_ptr<TFFmpegReader> TFFmpegReader::Create(QObject* guiContext)
{
    return std::shared_ptr<TFFmpegReader>(new TFFmpegReader(guiContext));
}

TFFmpegReader::TFFmpegReader(QObject* guiContext) : shared_(std::make_shared<Shared>())
{
    if (!guiContext)
        return;
    Shared& s = *shared_;
    s.hasContext = true;
    s.guiThread = guiContext->thread();
    auto* relay = new GuiRelay([weak = std::weak_ptr<Shared>(shared_)] {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->gateMutex);
            s->gateOpen = false;
        }
    });
    // On the GUI thread the relay becomes a child of the context and dies with it; from another
    // thread it cannot be parented across threads, so it is moved there and deleted when the
    // context is destroyed.
    if (guiContext->thread() == QThread::currentThread()) {
        relay->setParent(guiContext);
    } else {
        relay->moveToThread(guiContext->thread());
        QObject::connect(guiContext, &QObject::destroyed, relay, &QObject::deleteLater);
    }
    s.relay = relay;
    s.gateOpen = true;
}

TFFmpegReader::~TFFmpegReader()
{
    // Closing the gate under its mutex means no Post can queue to the relay after deleteLater; the
    // relay's own destructor later finds the gate already closed.
    std::lock_guard lock(shared_->gateMutex);
    if (shared_->gateOpen) {
        shared_->gateOpen = false;
        shared_->relay->deleteLater();
    }
}

bool TFFmpegReader::Post(std::function<void()> fn)
{
    Shared& s = *shared_;
    // Runs directly when there is no GUI context or when already on the GUI thread, so GUI-thread
    // callers see their effect at once.
    if (!s.hasContext || s.guiThread == QThread::currentThread()) {
        fn();
        return true;
    }
    // The gate check and the queued call happen under the same lock, so the relay cannot be
    // scheduled for deletion in between.
    std::lock_guard lock(s.gateMutex);
    if (!s.gateOpen)
        return false;
    QMetaObject::invokeMethod(s.relay, std::move(fn), Qt::QueuedConnection);
    return true;
}

void TFFmpegReader::Log(const QString& line)
{
    Post([s = shared_, line] {
        if (!s->stop.load() && s->log)
            s->log(line);
    });
}

void TFFmpegReader::Status(const QString& text)
{
    // status_ is compared on the calling thread, so repeating the same text posts nothing.
    if (text == status_)
        return;
    status_ = text;
    Post([s = shared_, text] {
        if (!s->stop.load() && s->status)
            s->status(text);
    });
}

void TFFmpegReader::Report(const QString& state)
{
    Post([s = shared_, state] {
        // A "0" state is passed even after a stop, so the GUI always learns that pictures ended;
        // other states are dropped once stopped.
        if ((state == QLatin1String("0") || !s->stop.load()) && s->state)
            s->state(state);
    });
}

QByteArray TFFmpegReader::LastJpeg() const
{
    std::lock_guard lock(shared_->pictureMutex);
    return shared_->lastJpeg;
}

// ---- the worker

void TFFmpegReader::Start()
{
    // exchange makes a second Start a no-op.
    if (started_.exchange(true))
        return;
    static std::once_flag quietLibraries;
    // Failures reach the program's log with their reason, once per change; FFmpeg's own lines would
    // repeat them on stderr at every attempt.
    std::call_once(quietLibraries, [] { av_log_set_level(AV_LOG_QUIET); });
    // The handlers are copied into the shared state here, so they must be assigned before Start;
    // later changes are not seen.
    shared_->log = LogEvent;
    shared_->state = StateChanged;
    shared_->status = StatusChanged;
    shared_->picture = PictureReady;
    if (!Backoff)
        Backoff = std::make_shared<TFailureBackoff>();
    StartWorkerThread(
        [self = shared_from_this(), finished = finished_]() mutable {
            self->Execute();
            self.reset();
            finished->store(true);
        },
        [s = shared_] { s->stop = true; }, "video");
}

void TFFmpegReader::Stop()
{
    shared_->stop = true;
}

void TFFmpegReader::Execute()
{
    StopFlag& stop = shared_->stop;
    if (!Source.valid) {
        Log(QStringLiteral("VIDEO: ERROR the video source is not an rtsp://, http:// or https:// URL"));
        Status(QStringLiteral("No pictures: the video source is not a camera URL"));
        Report(QStringLiteral("0"));
        return;
    }
    bool polling = false;
    int pollMs = Source.pollMs > 0 ? Source.pollMs : DefaultPollMs;
    while (!stop.load()) {
        // After a snapshot the pause is the poll interval; after a failure or at the first attempt
        // the backoff decides, and a stop during the pause ends the loop.
        const int pauseMs = polling ? pollMs : Backoff->BeginAttempt();
        if (pauseMs > 0 && stop.WaitFor(pauseMs))
            break;
        if (!polling && !showingPictures_ && status_.isEmpty())
            Status(QStringLiteral("Connecting…"));
        QString reason;
        Outcome outcome = ReadOnce(reason, rawJpeg_);
        // The raw-JPEG retry is tried once per failure and only for HTTP sources not already
        // switched; once it did not fail, rawJpeg_ stays set and later sessions start with the
        // mjpeg reader directly.
        if ((outcome == Outcome::Failed || outcome == Outcome::Ended) && lastError_ == AVERROR_INVALIDDATA &&
            !Source.rtsp && !rawJpeg_) {
            // FFmpeg's multipart reader refuses some cameras' framing (no boundary before the first part, a
            // wrong Content-Length), at once or after a picture; their JPEG pictures are still found by their
            // markers.
            outcome = ReadOnce(reason, true);
            rawJpeg_ = outcome != Outcome::Failed;
        }
        // A Polled outcome skips the failure logging below; the next pass waits pollMs instead of
        // asking the backoff.
        polling = outcome == Outcome::Polled;
        if (outcome == Outcome::Stopped)
            break;
        if (outcome == Outcome::Polled)
            continue;
        // Report "0" is sent once when a run of shown pictures ends, not on every failed attempt.
        if (showingPictures_) {
            showingPictures_ = false;
            Report(QStringLiteral("0"));
        }
        const QString why =
            outcome == Outcome::Ended ? QStringLiteral("the stream ended: ") + reason : reason;
        // The backoff decides which failure lines are logged (it may return none), so repeated
        // identical failures do not flood the log.
        for (const QString& line : Backoff->Failed(QStringLiteral("VIDEO: no pictures from ") +
                                                   Source.shownUrl + QStringLiteral(": ") + why))
            Log(line);
        Status(QStringLiteral("No pictures: ") + why);
    }
    if (showingPictures_)
        showingPictures_ = false;
    // A call's file nobody took (the source was stopped during the call) is completed; it stays on the
    // disk.
    DropCallFile();
    Report(QStringLiteral("0"));
}

struct TFFmpegReader::Session
{
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    TFrameScaler scaler;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // HTTP(S) cameras: the answer's body read through libcurl and handed to FFmpeg as its input.
    std::unique_ptr<THttpStream> http;
    AVIOContext* io = nullptr;
    int pictures = 0;
    bool mjpeg = false;
    QSize streamSize; // as sent, when the decoder is asked for a reduced size

    // Freed in reverse order of use; the format context is closed before the I/O context because
    // it still points to it, and with AVFMT_FLAG_CUSTOM_IO it does not free that I/O context
    // itself.
    ~Session()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io) {
            av_freep(&io->buffer); // FFmpeg may have replaced the buffer it was given
            avio_context_free(&io);
        }
    }
};

QSize TFFmpegReader::ShownSize() const
{
    // 384 x 288 is used until a valid display size is set.
    return DisplaySize.isValid() ? DisplaySize : QSize(384, 288);
}

// Picks how many halvings the JPEG decoder may apply while both sides still cover the shown size,
// at most 2 and at most maxLevel. Each halving rounds up: 1280 x 960 shown at 384 x 288 gives
// level 1 (640 x 480 fits, 320 x 240 does not); an empty shown size gives 0.
int TFFmpegReader::ReducedDecodeLevel(QSize picture, QSize shown, int maxLevel)
{
    int level = 0;
    const auto reduced = [](int length, int level) { return (length + (1 << level) - 1) >> level; };
    while (level < std::min(maxLevel, 2) && !shown.isEmpty() &&
           reduced(picture.width(), level + 1) >= shown.width() &&
           reduced(picture.height(), level + 1) >= shown.height())
        ++level;
    return level;
}

QString TFFmpegReader::ReasonOf(int err, bool timedOut)
{
    // A timeout seen by the interrupt wins over the code FFmpeg returned for it.
    if (timedOut || err == AVERROR(ETIMEDOUT))
        return QStringLiteral("timed out");
    switch (err) {
    case AVERROR_HTTP_UNAUTHORIZED:
    case AVERROR_HTTP_FORBIDDEN:
    case AVERROR(EACCES):
    case AVERROR(EPERM):
        return QStringLiteral("wrong credentials");
    case AVERROR(ECONNREFUSED):
        return QStringLiteral("refused");
    case AVERROR_HTTP_NOT_FOUND:
        return QStringLiteral("refused (not found)");
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_OTHER_4XX:
    case AVERROR_HTTP_SERVER_ERROR:
        return QStringLiteral("refused (error answer)");
    case AVERROR_INVALIDDATA:
    case AVERROR_STREAM_NOT_FOUND:
    case AVERROR_DEMUXER_NOT_FOUND:
        return QStringLiteral("not a video stream");
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_PATCHWELCOME:
        return QStringLiteral("unsupported codec");
    case AVERROR_EOF:
        return QStringLiteral("closed by the camera");
    default:
        return AvErrorText(err);
    }
}

TFFmpegReader::Outcome TFFmpegReader::ReadOnce(QString& reason, bool rawJpeg)
{
    StopFlag& stop = shared_->stop;
    Interrupt interrupt;
    interrupt.stop = &stop;
    Session session;
    // Every failure path goes through this: a stop always yields Stopped; otherwise the result is
    // Ended when this session showed at least one picture and Failed when it showed none, which
    // Execute words differently.
    const auto failed = [&](int err) {
        if (stop.load())
            return Outcome::Stopped;
        lastError_ = err;
        reason = ReasonOf(err, interrupt.timedOut.load());
        if (err == AVERROR_EXTERNAL && session.http && !session.http->ErrorText().isEmpty())
            reason = session.http->ErrorText();
        return session.pictures > 0 ? Outcome::Ended : Outcome::Failed;
    };

    session.format = avformat_alloc_context();
    if (!session.format)
        return failed(AVERROR(ENOMEM));
    session.format->interrupt_callback = {&Interrupt::Check, &interrupt};
    // Freed on every way out, also when an HTTP camera fails before FFmpeg is asked to open it.
    OptionsGuard options;
    // FFmpeg takes these timeouts in microseconds, so for example 5000 ms is passed as "5000000".
    const QByteArray socketUs = QByteArray::number(qint64(SocketTimeoutMs) * 1000);
    av_dict_set(&options.dict, "timeout", socketUs.constData(), 0);
    av_dict_set(&options.dict, "rw_timeout", socketUs.constData(), 0);
    // The packets read while probing the stream are kept ("nobuffer" would drop them, and with them the
    // only picture of a snapshot URL or the first key frame of an H.264 camera).
    av_dict_set(&options.dict, "analyzeduration", "1000000", 0);
    av_dict_set(&options.dict, "probesize", "1000000", 0);
    if (Source.rtsp)
        av_dict_set(&options.dict, "rtsp_transport", Source.udp ? "udp" : "tcp", 0);
    else
        av_dict_set(&options.dict, "user_agent", "QELPanel", 0);
    interrupt.Arm(OpenTimeoutMs);
    const QByteArray url = Source.url.toString(QUrl::FullyEncoded).toUtf8();
    const AVInputFormat* format = rawJpeg ? av_find_input_format("mjpeg") : nullptr;
    if (!Source.rtsp) {
        // libcurl rather than FFmpeg's own HTTP client: FFmpeg 5.1 answers a Digest challenge only when the
        // algorithm is spelt "MD5", and some cameras write "md5".
        session.http =
            std::make_unique<THttpStream>(Source.url, SocketTimeoutMs, SocketTimeoutMs,
                                          [&interrupt] { return Interrupt::Check(&interrupt) != 0; });
        if (!session.http->Open())
            return failed(HttpError(*session.http));
        const QString type = session.http->ContentType().trimmed().toLower();
        // A text answer (an error page, a login form) is treated as not being a video stream.
        if (type.startsWith(QLatin1String("text/")))
            return failed(AVERROR_INVALIDDATA);
        if (!rawJpeg && type.startsWith(QLatin1String("multipart/")))
            format = av_find_input_format("mpjpeg");
        // The buffer becomes the AVIOContext's only when allocation succeeds; otherwise it is
        // freed here.
        auto* buffer = static_cast<unsigned char*>(av_malloc(HttpBufferSize));
        if (buffer)
            session.io = avio_alloc_context(buffer, HttpBufferSize, 0, session.http.get(), &ReadHttp, nullptr,
                                            nullptr);
        if (!session.io) {
            av_free(buffer);
            return failed(AVERROR(ENOMEM));
        }
        session.format->pb = session.io;
        // With custom I/O FFmpeg reads through ReadHttp and does not open the URL itself; the URL
        // is still passed for naming.
        session.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    int err = avformat_open_input(&session.format, url.constData(), format, &options.dict);
    if (err < 0)
        return failed(err);

    // The probe gets a fresh open limit of its own.
    interrupt.Arm(OpenTimeoutMs);
    if ((err = avformat_find_stream_info(session.format, nullptr)) < 0)
        return failed(err);
    const AVCodec* decoder = nullptr;
    const int streamIndex = av_find_best_stream(session.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (streamIndex < 0)
        return failed(streamIndex);
    AVStream* stream = session.format->streams[streamIndex];
    session.codec = avcodec_alloc_context3(decoder);
    if (!session.codec)
        return failed(AVERROR(ENOMEM));
    if ((err = avcodec_parameters_to_context(session.codec, stream->codecpar)) < 0)
        return failed(err);
    session.codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // One thread and low delay so each packet yields its picture at once instead of after a queue
    // of frames.
    session.codec->thread_count = 1;
    session.mjpeg = stream->codecpar->codec_id == AV_CODEC_ID_MJPEG;
    if (session.mjpeg) {
        // A JPEG picture of at least twice the shown size is decoded at a half or a quarter: the decoder
        // then skips most of its work and there is less to scale.
        session.codec->lowres = ReducedDecodeLevel(QSize(stream->codecpar->width, stream->codecpar->height),
                                                   ShownSize(), decoder->max_lowres);
        session.streamSize = QSize(stream->codecpar->width, stream->codecpar->height);
    }
    // Any failure to open the decoder is reported as a missing decoder, which ReasonOf words
    // "unsupported codec".
    if ((err = avcodec_open2(session.codec, decoder, nullptr)) < 0)
        return failed(AVERROR_DECODER_NOT_FOUND);
    // Read by BeginRecordingToFile to choose the AVI or the MKV recording for the next call.
    streamKind_ = session.mjpeg ? JpegStream : CompressedStream;
    const int sessionNumber = ++sessions_;
    const QString formatName = QString::fromLatin1(session.format->iformat->name);
    // A snapshot URL answers one picture and ends; it is asked again after the poll pause.
    const bool snapshot = !Source.rtsp && (Source.pollMs > 0 || formatName.endsWith(QLatin1String("_pipe")) ||
                                           formatName == QLatin1String("image2"));
    session.packet = av_packet_alloc();
    session.frame = av_frame_alloc();
    if (!session.packet || !session.frame)
        return failed(AVERROR(ENOMEM));

    while (!stop.load()) {
        interrupt.Arm(ReadTimeoutMs);
        err = av_read_frame(session.format, session.packet);
        if (err < 0) {
            // At end of file the decoder is flushed with a null packet so its held frames are
            // still shown.
            if (err == AVERROR_EOF && !stop.load()) {
                // Drain what the decoder still holds.
                avcodec_send_packet(session.codec, nullptr);
                while (avcodec_receive_frame(session.codec, session.frame) == 0)
                    Picture(session, session.frame, {});
            }
            if (snapshot && session.pictures > 0 && !stop.load())
                return Outcome::Polled;
            // An end with no picture at all is worded as not a video stream, which also lets
            // Execute try the raw-JPEG reader.
            if (session.pictures == 0 && err == AVERROR_EOF)
                err = AVERROR_INVALIDDATA;
            return failed(err);
        }
        if (session.packet->stream_index == streamIndex) {
            // Compressed packets are offered to the MKV recording before decoding; JPEG packets
            // are kept as bytes for the AVI recording and LastJpeg.
            if (!session.mjpeg)
                RecordPacket(stream, session.packet, sessionNumber);
            const QByteArray jpeg =
                session.mjpeg
                    ? QByteArray(reinterpret_cast<const char*>(session.packet->data), session.packet->size)
                    : QByteArray();
            if (avcodec_send_packet(session.codec, session.packet) == 0) {
                while (avcodec_receive_frame(session.codec, session.frame) == 0)
                    Picture(session, session.frame, jpeg);
            }
        }
        // Each packet is released every pass, also when it belongs to another stream or the
        // decoder refused it.
        av_packet_unref(session.packet);
    }
    return Outcome::Stopped;
}

void TFFmpegReader::Picture(Session& session, const AVFrame* frame, const QByteArray& jpeg)
{
    const QImage image = session.scaler.Scale(*frame, ShownSize());
    // A picture the scaler could not produce is neither counted nor shown nor recorded.
    if (image.isNull())
        return;
    ++session.pictures;
    // Only the first shown picture of a run logs and reports; the size logged is the stream's, not
    // the reduced decoded size.
    if (!showingPictures_) {
        showingPictures_ = true;
        for (const QString& line : Backoff->Succeeded())
            Log(line);
        Log(QStringLiteral("VIDEO: pictures from ") + Source.shownUrl + QStringLiteral(" (") +
            QString::fromLatin1(avcodec_get_name(session.codec->codec_id)) +
            QStringLiteral(" %1 x %2)")
                .arg(session.codec->lowres > 0 ? session.streamSize.width() : frame->width)
                .arg(session.codec->lowres > 0 ? session.streamSize.height() : frame->height));
        Status(QString());
        Report(QStringLiteral("1"));
    }
    // Only JPEG pictures are offered, each with the stream trailer appended; the budget line is
    // logged when the recorder reports BudgetReached.
    if (!jpeg.isEmpty() &&
        recorder_.Offer(jpeg + QByteArray(TMjpegParser::Trailer, TMjpegParser::TrailerLength)) ==
            TFrameRecorder::OfferResult::BudgetReached)
        Log(QStringLiteral("VIDEO: recording holds %1 MiB of pictures, further pictures of this call are not "
                           "recorded")
                .arg(TFrameRecorder::ByteBudget / (1024 * 1024)));
    Shared& s = *shared_;
    bool post = false;
    {
        std::lock_guard lock(s.pictureMutex);
        s.pending = image;
        s.pendingJpeg = jpeg;
        post = !s.posted;
        s.posted = true;
    }
    if (!post)
        return;
    // The hand-off takes whatever is pending when the GUI runs it, which may be newer than this
    // picture, and clears posted so the next picture queues again.
    const bool posted = Post([sp = shared_] {
        QImage picture;
        {
            std::lock_guard lock(sp->pictureMutex);
            picture = std::move(sp->pending);
            sp->pending = QImage();
            sp->lastJpeg = sp->pendingJpeg;
            sp->posted = false;
        }
        if (!sp->stop.load() && sp->picture && !picture.isNull())
            sp->picture(picture);
    });
    // When the gate is closed nothing was queued, so posted is cleared or no later picture would
    // ever be handed over.
    if (!posted) {
        std::lock_guard lock(s.pictureMutex);
        s.posted = false;
    }
}

// ---- the call's recording

void TFFmpegReader::DropCallFile()
{
    std::shared_ptr<TMkvRecordingFile> previous;
    {
        std::lock_guard lock(callFileMutex_);
        // The file is taken out under the lock and finished outside it, with no result callback.
        previous = std::move(callFile_);
    }
    if (previous)
        previous->Finish({});
}

void TFFmpegReader::BeginRecording(int countCap)
{
    DropCallFile();
    recorder_.Begin(countCap);
}

void TFFmpegReader::BeginRecordingToFile(const TRecordingPlan& plan)
{
    DropCallFile();
    // JPEG streams, and a stream whose kind is not yet known, record to AVI through the recorder;
    // compressed streams record their packets to MKV.
    if (streamKind_.load() != CompressedStream) {
        recorder_.BeginToFile(TAviRecordingFile::Start(plan));
        return;
    }
    auto file = TMkvRecordingFile::Start(plan);
    std::lock_guard lock(callFileMutex_);
    callFile_ = std::move(file);
}

std::shared_ptr<TRecordingFile> TFFmpegReader::TakeRecordingFile()
{
    {
        std::lock_guard lock(callFileMutex_);
        // The recording ends with its call, also when no key frame came (its taker finishes it quietly).
        if (callFile_)
            return std::move(callFile_);
    }
    return recorder_.TakeFile();
}

bool TFFmpegReader::AVIRecord() const
{
    {
        std::lock_guard lock(callFileMutex_);
        if (callFile_)
            return true;
    }
    return recorder_.AVIRecord();
}

bool TFFmpegReader::AVIFull() const
{
    {
        std::lock_guard lock(callFileMutex_);
        // While an MKV file exists, the AVI queries answer for it instead of the recorder.
        if (callFile_)
            return callFile_->Full();
    }
    return recorder_.AVIFull();
}

int TFFmpegReader::AVICount() const
{
    {
        std::lock_guard lock(callFileMutex_);
        if (callFile_)
            return callFile_->Count();
    }
    return recorder_.Count();
}

void TFFmpegReader::RecordPacket(const AVStream* stream, const AVPacket* packet, int session)
{
    std::shared_ptr<TMkvRecordingFile> file;
    {
        std::lock_guard lock(callFileMutex_);
        // Only the shared pointer is copied under the lock, so the file stays alive while it is
        // written.
        file = callFile_;
    }
    // Written outside the lock: the GUI thread never waits for the disk.
    if (file)
        file->Offer(stream, packet, session);
}
