// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/FailureBackoff.h"
#include "base/StopFlag.h"
#include "video/AVICollection.h"
#include "video/AviRecordingFile.h"
#include "video/TcpClient.h"
#include "video/VideoSource.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QObject;

// The video client of one door panel: a worker thread that asks the station for "/video.mjpg", cuts the
// JPEG pictures out of the endless reply, decodes each good picture for the panel's camera area, and while
// the panel records a call keeps up to 100 pictures for the AVI writer.
//
// Use (panel, GUI thread):
//   auto video = TMJPEG::Create(panel);       // callbacks run on the panel's thread
//   video->LogEvent = ...;                    // "MJPEG: ..." lines; the panel puts its name in front
//   video->StateChanged = ...;                // "1" after each connect, "0" once at the end
//   video->PictureReady = ...;                // a decoded picture of DisplaySize, already smooth-scaled
//   video->DestinationAdr = GuardIP; video->VideoPort = GuardPort; video->Password = GuardPassword;
//   video->Start();
//   ...
//   video->KonecMJPEG = true;                 // stop; nobody waits for the worker
//
// The worker runs in the "video" group of the worker kit: at program exit it is stopped (end flag set,
// connection shut down) and joined.
//
// The worker keeps the object alive while it runs; the panel may hold its reference as long as it likes.
// Log lines, the "1" report and pictures are handed to the GUI thread and the worker waits until they have
// run there (not once the end flag is set); the final "0" is queued. Log lines and pictures that reach the
// GUI thread after the end flag was set are dropped. When the context object is destroyed, every later
// callback is dropped.
class TMJPEG : public TVideoSource, public std::enable_shared_from_this<TMJPEG>
{
    // What the hand-offs to the GUI thread need; shared with them, so a pending hand-off never owns the
    // client itself.
    struct Shared;
    std::shared_ptr<Shared> shared_;

public:
    static constexpr int ConnectTimeoutMs = 5000;
    static constexpr int SendTimeoutMs = 5000;
    static constexpr int DataWaitMs = 2000;
    static constexpr int ReceiveBufferSize = 50001;
    static constexpr int ServerErrorPauses = 40; // of 100 ms

    // guiContext: the object on whose thread the callbacks run (create the client on that thread);
    // nullptr runs them on the worker thread.
    static std::shared_ptr<TMJPEG> Create(QObject* guiContext);
    ~TMJPEG();
    TMJPEG(const TMJPEG&) = delete;
    TMJPEG& operator=(const TMJPEG&) = delete;

    // Set before Start.
    QString DestinationAdr; // station address, as configured; also the Host header
    QString VideoPort;      // station port as text
    QString Password;       // credential token; empty sends no Authorization line
    // DisplaySize, LogEvent, StateChanged, PictureReady and Backoff: see TVideoSource. Before each connection
    // after a failure the worker waits the back-off pause (a stop wakes it at once); a failure that repeats
    // the previous one is not logged again, nor are the routine lines of its attempts.

    // Stop flag: set by the panel to end the worker, and by the worker when it gives up.
    StopFlag& KonecMJPEG;

    // Starts the worker thread (once).
    void Start() override;
    void Stop() override { KonecMJPEG = true; }
    // True once the worker thread has ended (after its final report was handed over).
    bool Finished() const override { return finished_->load(); }

    // The panel's StartAVIRecord: Count 0, pictures dropped, AVIFull false, AVIRecord true. At most
    // countCap pictures are kept (0: as many as the byte budget holds).
    void BeginRecording(int countCap = TAVICollection::Capacity) override;
    // The panel's StopAVIRecord: when recording and at least one picture was kept, AVIRecord is cleared and
    // the pictures are returned (shared, never changed afterwards). Otherwise nothing changes.
    std::optional<TAVICollection> TakeRecording() override;
    // The station's pictures written to their AVI file as they arrive (TAviRecordingFile).
    void BeginRecordingToFile(const TRecordingPlan& plan) override;
    std::shared_ptr<TRecordingFile> TakeRecordingFile() override { return recorder_.TakeFile(); }
    bool AVIRecord() const override { return recorder_.AVIRecord(); }
    bool AVIFull() const override { return recorder_.AVIFull(); }
    int AVICount() const override { return recorder_.Count(); }

    // The JPEG bytes (without the stream trailer) of the picture last handed to PictureReady; empty before
    // the first. For snapshots of the camera area.
    QByteArray LastJpeg() const override;

    // The request sent after each connect: GET line, User-Agent "1", Host, the optional credential line and
    // the closing empty line.
    static QByteArray RequestBytes(const QString& host, const QString& password);

private:
    class PictureSink;

    explicit TMJPEG(QObject* guiContext);
    void Execute();
    void connectStep(TTcpClient& tcp, const QByteArray& request);
    void readLoop(TTcpClient& tcp, const QByteArray& request);
    void picture(const QByteArray& pictureWithTrailer);
    bool takePictureSlot();
    void log(const QString& line);
    void logRoutine(const QString& line);
    void fail(const QString& text);
    void report(const QString& state);
    // Runs fn on the GUI thread; waits until it has run when asked, while the end flag is not set and the
    // context object exists.
    void runOnGui(std::function<void()> fn, bool wait);

    std::atomic<bool> started_{false};
    std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
    TFrameRecorder recorder_;

    // The connection to the station; the worker's own, Close() from the stop at exit.
    TTcpClient tcp_;

    // Worker-only state.
    int Chyba_spojeni = 0;
    bool quiet_ = false;
    bool gotPicture_ = false; // on this connection
    bool failed_ = false;     // this connection's failure is counted
    bool upPending_ = false;  // "1" is reported once a picture has come (after failures)
    QSize displaySize_;
    std::unique_ptr<class TJpegDecoder> decoder_;
};
