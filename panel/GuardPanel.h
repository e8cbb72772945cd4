#pragma once

#include "base/EventLog.h"
#include "panel/StationSupervisor.h"

#include <QByteArray>
#include <QFrame>

#include <cstdint>
#include <functional>
#include <memory>

class QImage;
class QLabel;
class QTimer;
class CameraView;
class ImageButton;
class TGuardPanel;
struct TAVICollection;

using TNotifyEvent = std::function<void(TGuardPanel* sender)>;
using TAVIReadyEvent =
    std::function<void(TGuardPanel* sender, const TAVICollection& collection, const QString& guardName)>;

// One door station on screen: camera picture, caption and the five picture buttons. Its station (workers,
// device-state word, door state, locks, snapshots, recordings) is a TStationSupervisor, which tells the
// panel what to draw; the panel's properties configure it and its operations pass on to it.
class TGuardPanel : public QFrame
{
    Q_OBJECT

    std::unique_ptr<TStationSupervisor> station_;

public:
    static constexpr int kReachableBit = TStationSupervisor::kReachableBit;
    static constexpr int kEventsBit = TStationSupervisor::kEventsBit;
    static constexpr int kVideoBit = TStationSupervisor::kVideoBit;
    static constexpr int kServiceRetryMs = TStationSupervisor::kServiceRetryMs;
    // The camera button shows its pressed picture this long after the release.
    static constexpr int kCameraPictureBackMs = 500;

    explicit TGuardPanel(QWidget* parent = nullptr);
    ~TGuardPanel() override;

    // The process-wide sink every panel logs through; the main window sets it at start and clears it when
    // it is about to close. Safe to call from any thread.
    static void SetPanelLogSink(LogFn sink) { TStationSupervisor::SetLogSink(std::move(sink)); }
    void Log(const QString& text) const { TStationSupervisor::LogAs(FFGuardName, text); }
    // The log callback of the workers.
    void WorkerLog(const QString& text) const { Log(text); }

    bool GuardEnable() const { return FFGuardEnabled; }
    void SetGuardEnable(bool value);
    QString GuardIP() const { return FFGuardIP; }
    void SetGuardIP(const QString& value);
    QString GuardPort() const { return FFGuardPort; }
    void SetGuardPort(const QString& value);
    QString GuardName() const { return FFGuardName; }
    void SetGuardName(const QString& value);
    QString GuardCaption() const { return FFGuardCaption; }
    void SetGuardCaption(const QString& value);
    bool BringVideo() const { return FFBringVideo; }
    void SetBringVideo(bool value);
    QString GuardPassword() const { return FFGuardPassword; }
    void SetGuardPassword(const QString& value);
    bool AVIEnable() const { return FFAVIEnable; }
    void SetAVIEnable(bool value);
    // Recording format (RecordFormat) of the recordings started from now on.
    void SetRecordFormat(int value);
    bool JPGEnable() const { return FFJPGEnable; }
    void SetJPGEnable(bool value);
    QString JPGDirectory() const { return FFJPGDirectory; }
    void SetJPGDirectory(const QString& value);

    TNotifyEvent OnCallButtonClick;
    TNotifyEvent OnPopUpActive;
    TNotifyEvent OnPopUpDeActive;
    TAVIReadyEvent AVIReady;

    // Filled from the station's settings block (kept by the station).
    QString& SIPNumber;
    int& TimeBeforeCall;

    TStationSupervisor& Station() { return *station_; }
    const TStationSupervisor& Station() const { return *station_; }
    std::uint16_t DeviceState() const { return station_->DeviceState(); }

    // Ends the three workers, clears the state bits and the caption, and starts the reachability worker
    // when the panel is enabled.
    void Restart() { station_->Restart(); }
    void StartVideo() { station_->StartVideo(); }
    void StopVideo() { station_->StopVideo(); }
    void ChangeVisibilityButtons(bool state, std::uint16_t group);
    void ResponseToNewState() { station_->ResponseToNewState(); }

    void CallButtonClick();
    void IncomingCall();
    void PopUpActive();
    void PopUpDeActive();

    // Report handlers of the workers: "0" clears the worker's bit, anything else sets it. Safe to call
    // from any thread.
    void PingStateChanged(const QString& s) { station_->PingStateChanged(s); }
    void EventsStateChanged(const QString& s) { station_->EventsStateChanged(s); }
    void VideoStateChanged(const QString& s) { station_->VideoStateChanged(s); }

    // The event channel's blocks, on the GUI thread.
    void EventsMessage(const QByteArray& block) { station_->EventsMessage(block); }
    void EventsParseSettings(const QByteArray& block) { station_->EventsParseSettings(block); }
    void EventsParseEvent(const QByteArray& block) { station_->EventsParseEvent(block); }

    // Lock relays and snapshots. A lock click returns at once; a release of the snapshot button holds the
    // GUI thread for 500 ms.
    void Lock1ButtonClick() { station_->OpenLock(1); }
    void Lock2ButtonClick() { station_->OpenLock(2); }
    void CameraImageClick() { station_->TakeSnapshot(true); }
    void CameraMouseDown();
    void CameraMouseUp();

    // Call recording on the current video client's frames.
    void StartAVIRecord() { station_->StartAVIRecord(); }
    // Hands over what an ending video client kept for a recording in progress.
    void HandOverRecordingOfEndingVideo() { station_->HandOverRecordingOfEndingVideo(); }
    void StopAVIRecord() { station_->StopAVIRecord(); }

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
    void resizeEvent(QResizeEvent* event) override;
    void CheckStateTimerTimer() { station_->CheckStateTimerTimer(); }

private:
    // Hands the properties to the station.
    void Configure();
    void ConnectStation();
    bool ShowPictures(const doorstate::Pictures& pictures);
    void ShowVideoPicture(const QImage& image);

    bool cameraShowsVideo_ = false;
    bool cameraButtonShown_ = false; // the snapshot button as last logged

    bool FFGuardEnabled = false;
    QString FFGuardIP;
    QString FFGuardPort;
    QString FFGuardName = QStringLiteral("QEL1");
    QString FFGuardCaption;
    bool FFBringVideo = true;
    QString FFGuardPassword;
    bool FFAVIEnable = false;
    int FFRecordFormat = 0;
    bool FFJPGEnable = false;
    QString FFJPGDirectory;
};
