#pragma once

#include "base/EventLog.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFrame>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QImage;
class QLabel;
class CameraView;
class ImageButton;
class TGuardPanel;
class TPingThread;
class TEventsThread;
class TMJPEG;
struct TAVICollection;

using TNotifyEvent = std::function<void(TGuardPanel* sender)>;
using TAVIReadyEvent =
    std::function<void(TGuardPanel* sender, const TAVICollection& collection, const QString& guardName)>;

// One door station: camera picture, caption, the five picture buttons, the device-state word and the
// station's workers (reachability, event channel, video).
//
// Workers report from their own threads through a link that the panel cuts when it is destroyed, and each
// report carries the number of the worker generation it belongs to: reports of a worker the panel has
// ended or replaced are ignored, so they never clear a bit that the new worker has set.
class TGuardPanel : public QFrame
{
    Q_OBJECT
public:
    // Device-state bits.
    static constexpr int kReachableBit = 1;
    static constexpr int kEventsBit = 2;
    static constexpr int kVideoBit = 3;
    // While the station answers but its event channel or video client is missing, the state reaction runs
    // again this often, so a station whose services come back (a restarted station) is found again.
    static constexpr int kServiceRetryMs = 5000;

    explicit TGuardPanel(QWidget* parent = nullptr);
    ~TGuardPanel() override;

    // The process-wide sink every panel logs through; the main window sets it at start and clears it when
    // it is about to close. Safe to call from any thread.
    static void SetPanelLogSink(LogFn sink);
    void Log(const QString& text) const;
    // The log callback of the workers.
    void WorkerLog(const QString& text) const { Log(text); }

    bool GuardEnable() const { return FFGuardEnabled; }
    void SetGuardEnable(bool value) { FFGuardEnabled = value; }
    QString GuardIP() const { return FFGuardIP; }
    virtual void SetGuardIP(const QString& value);
    QString GuardPort() const { return FFGuardPort; }
    virtual void SetGuardPort(const QString& value);
    QString GuardName() const { return FFGuardName; }
    void SetGuardName(const QString& value) { FFGuardName = value; }
    QString GuardCaption() const { return FFGuardCaption; }
    virtual void SetGuardCaption(const QString& value);
    bool BringVideo() const { return FFBringVideo; }
    virtual void SetBringVideo(bool value);
    QString GuardPassword() const { return FFGuardPassword; }
    virtual void SetGuardPassword(const QString& value);
    bool AVIEnable() const { return FFAVIEnable; }
    void SetAVIEnable(bool value) { FFAVIEnable = value; }
    bool JPGEnable() const { return FFJPGEnable; }
    void SetJPGEnable(bool value) { FFJPGEnable = value; }
    QString JPGDirectory() const { return FFJPGDirectory; }
    void SetJPGDirectory(const QString& value) { FFJPGDirectory = value; }

    TNotifyEvent OnCallButtonClick;
    TNotifyEvent OnPopUpActive;
    TNotifyEvent OnPopUpDeActive;
    TAVIReadyEvent AVIReady;

    // Filled from the station's settings block.
    QString SIPNumber;
    int TimeBeforeCall = 25;

    std::uint16_t DeviceState() const { return GlobalDeviceState.load(); }

    // Ends the three workers, clears the state bits and the caption, and starts the reachability worker
    // when the panel is enabled.
    void Restart();
    void StartVideo();
    void StopVideo();
    void ChangeVisibilityButtons(bool state, std::uint16_t group);
    void ResponseToNewState();

    void CallButtonClick();
    void IncomingCall();
    void PopUpActive();
    void PopUpDeActive();

    // Report handlers of the workers: "0" clears the worker's bit, anything else sets it. Safe to call
    // from any thread.
    void PingStateChanged(const QString& s);
    void EventsStateChanged(const QString& s);
    void VideoStateChanged(const QString& s);

    // The event channel's blocks, on the GUI thread.
    void EventsMessage(const QByteArray& block);
    void EventsParseSettings(const QByteArray& block);
    void EventsParseEvent(const QByteArray& block);

    // Lock relays and snapshots. A lock click holds the GUI thread for at most the bounded connect
    // time-out plus 550 ms; a release of the snapshot button for 500 ms.
    void Lock1ButtonClick();
    void Lock2ButtonClick();
    void CameraImageClick();
    void CameraMouseDown();
    void CameraMouseUp();

    // Call recording on the current video client's frames.
    void StartAVIRecord();
    // Hands over what an ending video client kept for a recording in progress.
    void HandOverRecordingOfEndingVideo();
    void StopAVIRecord();

    // Child controls, public so the window, tests and screenshots can reach them.
    QWidget* ButtonPanel = nullptr;
    QLabel* ButtonPanelImage = nullptr;
    CameraView* CameraImage = nullptr;
    QLabel* GuardNameLabel = nullptr;
    ImageButton* VratnikButton = nullptr;
    ImageButton* CameraButton = nullptr;
    ImageButton* IncomingCallButton = nullptr;
    ImageButton* Lock1Button = nullptr;
    ImageButton* Lock2Button = nullptr;
    QTimer* CheckStateTimer = nullptr;

protected:
    virtual void StartPingThread();
    virtual void StartEventsThread();
    virtual void StartVideoThread();
    virtual void EndVideoThread();
    virtual void EndEventsThread();
    virtual void EndPingThread();

    void resizeEvent(QResizeEvent* event) override;
    void CheckStateTimerTimer();
    // Sets or clears one bit atomically, so concurrent reports never undo each other.
    void ChangeStateBit(int bit, const QString& report);
    // The panel's fixed waits between ending and starting workers; they run on the GUI thread.
    static void Pause(int ms);
    void LockButtonClick(int lock);

    std::atomic<std::uint16_t> GlobalDeviceState{0};
    std::uint16_t lastGlobalDeviceState = 0x8000;
    bool sensor1_enable = false;
    bool sensor2_enable = false;
    bool door1open = false;
    bool door2open = false;

    std::shared_ptr<TPingThread> PingThread;
    std::shared_ptr<TEventsThread> EventsThread;
    std::shared_ptr<TMJPEG> VideoThread;

private:
    struct WorkerLink;
    enum WorkerKind
    {
        kPingWorker,
        kEventsWorker,
        kVideoWorker,
    };
    // A new generation for a worker of this kind; reports of earlier ones are ignored from now on.
    std::uint64_t AdoptWorker(WorkerKind kind);
    // Reports of the current worker of this kind are ignored from now on, and its bit is cleared.
    void RetireWorker(WorkerKind kind);
    bool NeedsServiceRetry(std::uint16_t state) const;
    void ShowVideoPicture(const QImage& image);
    void EndWorkers(bool wait);

    std::shared_ptr<WorkerLink> link_;
    QString pingIP_; // the address the current reachability worker tests
    QElapsedTimer lastReaction_;
    bool cameraShowsVideo_ = false;

    bool FFGuardEnabled = false;
    QString FFGuardIP;
    QString FFGuardPort;
    QString FFGuardName = QStringLiteral("QEL1");
    QString FFGuardCaption;
    bool FFBringVideo = true;
    QString FFGuardPassword;
    bool FFAVIEnable = false;
    bool FFJPGEnable = false;
    QString FFJPGDirectory;
};
