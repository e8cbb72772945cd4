// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/StopFlag.h"
#include "video/AviRecordingFile.h"
#include "video/VideoSource.h"

#include <QSize>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>
#include <mutex>

class QObject;
class TMkvRecordingFile;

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

    // The classic recording keeps an MJPEG camera's pictures in memory (TFrameRecorder). Written as it comes
    // (BeginRecordingToFile): an MJPEG camera's pictures as the station-picture AVI (TAviRecordingFile); a
    // camera of a compressed codec (H.264...) as sent, in Matroska (TMkvRecordingFile), its packets written
    // by the worker from the first key frame on.
    void BeginRecording(int countCap = TAVICollection::Capacity) override;
    std::optional<TAVICollection> TakeRecording() override { return recorder_.Take(); }
    void BeginRecordingToFile(const TRecordingPlan& plan) override;
    std::shared_ptr<TRecordingFile> TakeRecordingFile() override;
    bool RecordsAsSent() const override { return streamKind_.load() == CompressedStream; }
    bool AVIRecord() const override;
    bool AVIFull() const override;
    int AVICount() const override;
    QByteArray LastJpeg() const override;

    // The operator's words for an FFmpeg error code; timedOut: the step's time limit cut it.
    static QString ReasonOf(int averror, bool timedOut);
    // How far the decoder is asked to reduce a picture of `picture` pixels shown at `shown`: 0 (full size),
    // 1 (half) or 2 (a quarter), never below the shown size nor beyond maxLevel (the decoder's own limit).
    static int ReducedDecodeLevel(QSize picture, QSize shown, int maxLevel);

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
    QSize ShownSize() const;
    void Execute();
    // rawJpeg: the pictures are cut out of the bytes by their JPEG markers, whatever framing is around them.
    Outcome ReadOnce(QString& reason, bool rawJpeg);
    void Picture(Session& session, const struct AVFrame* frame, const QByteArray& jpeg);
    // A packet of a compressed stream, for the call's file while recording.
    void RecordPacket(const struct AVStream* stream, const struct AVPacket* packet, int session);
    // Ends the call's Matroska file, if any, unattached (a new recording begins, the worker ends).
    void DropCallFile();
    void Log(const QString& line);
    void Status(const QString& text);
    void Report(const QString& state);
    bool Post(std::function<void()> fn);

    std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> started_{false};
    TFrameRecorder recorder_;
    // The call's Matroska file of a compressed stream, between BeginRecordingToFile and TakeRecordingFile.
    enum StreamKind
    {
        UnknownStream,
        JpegStream,
        CompressedStream
    };
    std::atomic<int> streamKind_{UnknownStream};
    mutable std::mutex callFileMutex_;
    std::shared_ptr<TMkvRecordingFile> callFile_;
    // Worker-only.
    int sessions_ = 0; // connections opened, numbering them for the call's file
    bool showingPictures_ = false;
    bool rawJpeg_ = false;
    int lastError_ = 0;
    QString status_;
};
