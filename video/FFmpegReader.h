// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/StopFlag.h"
#include "video/VideoSource.h"

#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>
#include <mutex>

class QObject;
class TMkvRecorder;
class TWrittenRecording;

// What a camera URL asks for, with the program's own query items taken out: "transport=udp" (RTSP over UDP;
// TCP interleaved otherwise) and "poll=MS" (a snapshot URL fetched again every MS milliseconds, at least
// 100; a single picture without it is fetched again every second).
struct TCameraUrl
{
    QUrl url;         // as FFmpeg is given it, with credentials
    QString shownUrl; // for the log: without credentials
    bool rtsp = false;
    bool udp = false;
    int pollMs = 0; // 0: not given
    bool valid = false;

    // credentialToken: the station's HTTP Basic token (base64 of "user:password"); used when the URL
    // carries no user of its own.
    static TCameraUrl Parse(const QString& text, const QString& credentialToken);
};

// A panel's camera read through FFmpeg's libraries: RTSP (H.264, H.265, MJPEG...), HTTP(S) multipart MJPEG
// (Basic or Digest credentials) or a JPEG snapshot URL polled. One worker of the kit ("video" group) opens
// the URL, decodes the video stream in low-delay mode and scales each picture to DisplaySize with
// libswscale; only the newest picture is handed to the panel (while one is on its way to the GUI thread a
// newer one replaces it, so a slow window never builds a queue). Every FFmpeg call is bounded: an interrupt
// callback ends it when the stop flag is set or the step's time limit has passed.
//
// The worker keeps trying until stopped, with the pause of Backoff after each failure; a failure is logged
// once per change of its reason ("VIDEO: no pictures from URL: wrong credentials") and shown through
// StatusChanged. "1" is reported when pictures come, "0" when they stop and once at the end.
class TFFmpegReader : public TVideoSource, public std::enable_shared_from_this<TFFmpegReader>
{
    struct Shared;
    std::shared_ptr<Shared> shared_;

public:
    static constexpr int OpenTimeoutMs = 10000;
    static constexpr int ReadTimeoutMs = 10000;
    static constexpr int SocketTimeoutMs = 5000;
    static constexpr int DefaultPollMs = 1000;

    // guiContext: the object on whose thread the callbacks run; nullptr runs them on the worker.
    static std::shared_ptr<TFFmpegReader> Create(QObject* guiContext);
    ~TFFmpegReader() override;
    TFFmpegReader(const TFFmpegReader&) = delete;
    TFFmpegReader& operator=(const TFFmpegReader&) = delete;

    // Set before Start.
    TCameraUrl Source;

    void Start() override;
    void Stop() override;
    bool Finished() const override { return finished_->load(); }
    bool KeepsTrying() const override { return true; }

    // MJPEG cameras: the pictures as sent are kept for the station-picture AVI (TFrameRecorder). Cameras of a
    // compressed codec (H.264...): from the first key frame on, the worker writes the packets as sent to a
    // Matroska file (TMkvRecorder) in RecordingPlace's folder; TakeRecording hands over a collection whose
    // Written brings the finished file's outcome (the file is finished on a worker of the "avi" group).
    void BeginRecording(int countCap = TAVICollection::Capacity) override;
    std::optional<TAVICollection> TakeRecording() override;
    bool AVIRecord() const override;
    bool AVIFull() const override;
    int AVICount() const override;
    QByteArray LastJpeg() const override;

    // The operator's words for an FFmpeg error code; timedOut: the step's time limit cut it.
    static QString ReasonOf(int averror, bool timedOut);

private:
    explicit TFFmpegReader(QObject* guiContext);
    struct Session;
    enum class Outcome
    {
        Failed,
        Ended,  // pictures came, then the stream ended or broke
        Polled, // a snapshot URL gave its picture
        Stopped,
    };
    void Execute();
    // rawJpeg: the pictures are cut out of the bytes by their JPEG markers, whatever framing is around them.
    Outcome ReadOnce(QString& reason, bool rawJpeg);
    void Picture(Session& session, const struct AVFrame* frame, const QByteArray& jpeg);
    // A packet of a compressed stream, for the call's file while recording.
    void RecordPacket(const struct AVStream* stream, const struct AVPacket* packet);
    // Finishes the call's file on a worker of the "avi" group; written (when given) gets the outcome.
    static void FinishCallFile(std::shared_ptr<TMkvRecorder> file,
                               std::shared_ptr<TWrittenRecording> written);
    void Log(const QString& line);
    void Status(const QString& text);
    void Report(const QString& state);
    bool Post(std::function<void()> fn);

    std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> started_{false};
    TFrameRecorder recorder_;
    // The call's file of a compressed stream: wanted between BeginRecording and TakeRecording, opened by the
    // worker at the first key frame. The GUI thread never waits for the disk: the file is written and
    // finished outside this lock.
    enum StreamKind
    {
        UnknownStream,
        JpegStream,
        CompressedStream
    };
    std::atomic<int> streamKind_{UnknownStream};
    mutable std::mutex callFileMutex_;
    bool callFileWanted_ = false;
    TRecordingPlace callFilePlace_;
    std::shared_ptr<TMkvRecorder> callFile_;
    QString callFileError_; // why the call's file could not be opened
    std::atomic<int> callFilePackets_{0};
    std::atomic<bool> callFileFull_{false};
    // Worker-only.
    bool showingPictures_ = false;
    bool rawJpeg_ = false;
    int lastError_ = 0;
    QString status_;
};
