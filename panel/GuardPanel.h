// SPDX-License-Identifier: GPL-3.0-or-later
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
// Where a call's recording written as it arrives goes (asked at the call's start), and its hand-over at the
// call's end.
using TRecordingPlanEvent = std::function<TRecordingPlan(TGuardPanel* sender, const QString& guardName)>;
using TRecordingFileEvent =
    std::function<void(TGuardPanel* sender, const std::shared_ptr<TRecordingFile>& file)>;

// One door station on screen: camera picture, caption and the five picture buttons. Its station (workers,
// device-state word, door state, locks, snapshots, recordings) is a TStationSupervisor, which tells the
// panel what to draw; the panel's properties configure it and its operations pass on to it.
class TGuardPanel : public QFrame
{
    Q_OBJECT

    std::unique_ptr<TStationSupervisor> station_;

public:
    // The camera button shows its pressed picture this long after the release.
    static constexpr int kCameraPictureBackMs = 500;

    explicit TGuardPanel(QWidget* parent = nullptr);
    ~TGuardPanel() override;

    void Log(const QString& text) const { TStationSupervisor::LogAs(FFGuardName, text); }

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
    // The camera URL the panel's video comes from (VideoSource); empty: the station's own stream.
    QString VideoSource() const { return FFVideoSource; }
    void SetVideoSource(const QString& value);

    TNotifyEvent OnCallButtonClick;
    TNotifyEvent OnPopUpActive;
    TNotifyEvent OnPopUpDeActive;
    TAVIReadyEvent AVIReady;
    TRecordingPlanEvent RecordingPlanOf;
    TRecordingFileEvent RecordingFileReady;

    // Filled from the station's settings block (kept by the station).
    QString& SIPNumber;
    int& TimeBeforeCall;

    // The station's name as the panel shows it (its caption; the panel's name before one is known).
    QString ShownName() const;

    TStationSupervisor& Station() { return *station_; }
    const TStationSupervisor& Station() const { return *station_; }
    void ChangeVisibilityButtons(bool state, std::uint16_t group);

    void CallButtonClick();
    void IncomingCall();
    void PopUpActive();
    void PopUpDeActive();

    // The camera button's pictures while it is pressed; its click takes a snapshot (Station()).
    void CameraMouseDown();
    void CameraMouseUp();

    // Child controls, public so the window, tests and screenshots can reach them.
    QWidget* ButtonPanel = nullptr;
    QLabel* ButtonPanelImage = nullptr;
    CameraView* CameraImage = nullptr;
    QLabel* GuardNameLabel = nullptr;
    // The video source's state while it has no pictures, over the foot of the camera area.
    QLabel* VideoStatusLabel = nullptr;
    ImageButton* VratnikButton = nullptr;
    ImageButton* CameraButton = nullptr;
    ImageButton* IncomingCallButton = nullptr;
    ImageButton* Lock1Button = nullptr;
    ImageButton* Lock2Button = nullptr;
    QTimer* CheckStateTimer = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The buttons' accessible names say what they do for this station ("Open lock 1 of Entrance").
    void NameButtons();
    // Hands the properties to the station.
    void Configure();
    void ConnectStation();
    bool ShowPictures(const doorstate::Pictures& pictures);
    void ShowVideoPicture(const QImage& image);
    void ShowVideoStatus(const QString& text);

    bool cameraShowsVideo_ = false;
    bool cameraButtonShown_ = false; // the snapshot button as last logged
    bool lockButtonsShown_ = false;  // the lock buttons as last logged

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
    QString FFVideoSource;
};
