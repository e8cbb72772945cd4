// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/ClosePlan.h"
#include "app/Tray.h"
#include "base/EventLog.h"
#include "base/LogSink.h"
#include "base/WorkerLink.h"

#include <QLabel>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

class QDialog;
class QPlainTextEdit;
class HotSpot;
class TGuardPanel;
class TLanguageClient;
class TSettingsForm;
class TRecordingDispatch;
class TSipDesk;
class TRetentionKeeper;
class TRingNotice;
class THistoryRecorder;
class THistoryWindow;
class THistoryWriter;
struct TAVICollection;

// The main window: a frameless window with its own title bar, the four door panels and the log view.
class TForm2 : public QWidget
{
    Q_OBJECT
public:
    enum class Design
    {
        OneWindow,
        TwoWindows,
        FourWindows
    };

    // withSipEngine false leaves out the SIP control (no linphonec), for tests of the window alone.
    explicit TForm2(QWidget* parent = nullptr, bool withSipEngine = true);
    ~TForm2() override;

    // The log sink of the whole program (the window shows its lines); safe to call from any thread.
    TLogSink* const LogSink;
    void onLog(const QString& message) { LogSink->Log(message); }

    void SetDesign(Design design);
    Design CurrentDesign() const { return design_; }
    // The layout that the station enable switches call for.
    static Design DesignForStations(bool station2, bool station3, bool station4);

    void InitializeTimerTimer();
    // Brings the window up and to the front, out of the tray or the task bar (another start on this data
    // folder, an incoming call).
    void ShowInFront();
    // The start with --hidden where a system tray exists: the window goes straight into the tray.
    void StartInTray();
    void MinimizeImageClick();
    void CloseImageClick();
    void LogImageSecretButtonClick();
    void PopUpDeActive(TGuardPanel* sender);
    // Hands each panel's finished recording to an AVI writer (video/RecordingDispatch.h).
    TRecordingDispatch* Recordings = nullptr;
    // A panel's finished call recording: an AVI writer stores it in the recording folder.
    void AVIReadyEvent(TGuardPanel* sender, const TAVICollection& AVICollection, const QString& GuardName);

    // Shows the settings dialog modally and applies what it holds when it closes (SettingsApplyWindow.cpp).
    void SettingsImageClick();
    // The settings dialog, set at program start once it exists.
    TSettingsForm* SettingsForm = nullptr;
    // Translates the window's texts when the language changes.
    TLanguageClient* LangManClient1 = nullptr;

    // SIP steps of applying settings, filled from the SIP desk. When the connection item changed:
    // SipUnregister (only from SIP server to peer-to-peer), then SipCheckMode. Last: SipSetCallPrefix with
    // the call prefix setting.
    std::function<void()> SipUnregister;
    std::function<void()> SipCheckMode;
    std::function<void(const QString& prefix)> SipSetCallPrefix;

    // Telephony (app/SipDesk.h): linphonec, registration, the port check, the call buttons.
    TSipDesk* Sip = nullptr;

    // The desktop notification of a ring (the question shown); null without the SIP engine.
    TRingNotice* RingNotice = nullptr;
    void ShowRingNotice(const QByteArray& line, const QString& caller);
    // A text of the desk's own (the notification, the keys' help) in the current language.
    QString DeskText(const QString& key, const QString& english) const;
    // The one-panel layout with the station of panel index alone (DeskKeys.cpp); -1: the layout the
    // enabled stations call for. Ctrl+1 .. Ctrl+4, Ctrl+0.
    void ShowStationAlone(int index);
    // The panel whose locks and snapshot the keys work: the one shown alone, else the one ringing while it
    // is in view; -1: none.
    int StationInView() const;
    // F1: a window listing the keys.
    void ShowKeysHelp();
    // Ctrl+Shift+1/2 and Ctrl+S on StationInView() (a log line says why nothing happens when nothing can).
    void OpenLockByKey(int lock);
    void SnapshotByKey();
    // The same keys in the incoming-call question (once its guard time has passed).
    void AddQuestionKeys(QWidget* question);

    // Visitor history (HistoryWiring.cpp): the writer worker and what feeds it.
    std::shared_ptr<THistoryWriter> HistoryWriter;
    THistoryRecorder* History = nullptr;
    // The history window (Ctrl+H, the tray icon's menu, the title bar's history button); made when first
    // opened.
    THistoryWindow* HistoryWindow = nullptr;
    HotSpot* HistoryImage = nullptr;
    QLabel* HistoryButtonPicture = nullptr;
    void ShowHistory();
    // A recording or snapshot that was deleted (by retention): its history rows keep their place and
    // say the file is deleted.
    void HistoryFileDeleted(const QString& path);
    // The history button left of the settings button, in the layout's title bar.
    void PlaceHistoryButton(bool oneWindow);
    // A text of the history window in the current language.
    QString HistoryText(const QString& key, const QString& english) const;
    // The name of the station as its panel shows it.
    QString StationShownName(int index) const;
    // The log sink of an AVI writer of this panel: the saved file goes into the history too.
    LogFn RecordingLogOf(TGuardPanel* panel);
    // The recording's outcome (file and SHA-256) to the history, for the panel's station.
    std::function<void(bool saved, const QString& file, const QString& sha256)>
    RecordingSavedOf(TGuardPanel* panel);

    std::array<TGuardPanel*, 4> GuardPanels{};
    TGuardPanel* GuardPanel1 = nullptr;
    TGuardPanel* GuardPanel2 = nullptr;
    TGuardPanel* GuardPanel3 = nullptr;
    TGuardPanel* GuardPanel4 = nullptr;
    QPlainTextEdit* LogMemo = nullptr;
    QWidget* Panel1 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Tlacitka = nullptr;
    HotSpot* SettingsImage = nullptr;
    HotSpot* MinimizeImage = nullptr;
    HotSpot* CloseImage = nullptr;
    HotSpot* LogImageSecretButton = nullptr;
    QLabel* SipModeLabel = nullptr;
    QTimer* InitializeTimer = nullptr;
    // Into the tray and back.
    TTray* Tray = nullptr;
    QSystemTrayIcon* TrayIcon = nullptr; // Tray's icon
    // On the title bar while a recording or snapshot folder is under the free-room floor, or after a
    // recording that could not be saved (until the next one is).
    QLabel* StorageWarning = nullptr;
    // Looks at the folders' free room again (on a worker) every kFreeRoomCheckMs.
    QTimer* FreeRoomTimer = nullptr;
    void FreeRoomTimerTimer();
    // An AVI writer's outcome (GUI thread).
    void RecordingResult(bool saved, const QString& text);

    // The last steps of a close, once the event loop has ended (TClosePlan::Finish): running AVI writers
    // are given their time to finish, then the log's STOP lines, then the history's writer is let go.
    // Nothing happens when the window was not closed.
    void FinishClose();
    // Whether a close has been asked for (the window, a signal); an event loop that ended otherwise (the
    // session's end) asks for one before FinishClose, so every close takes the same steps.
    bool CloseRequested() const { return closePlan_->Closing(); }

Q_SIGNALS:
    void settingsRequested();
    // The window's texts were translated after a change of language.
    void languageChanged();
    // The window is about to close: log sources let go now (the SIP control listens for this).
    void closeRequested();
    // The window has closed: the program ends. Modal boxes that were open have been asked to close (their
    // event loops end with the application's), so the window is destroyed only after they returned.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void CreateKeys();
    void LeaveStationAlone();
    std::array<QRect, 4> panelPlaces_{};
    int soloPanel_ = -1;
    int ringingPanel_ = -1; // the panel whose station the open question names
    QPointer<QDialog> keysHelp_;
    void StartRetention();
    void WireSip();
    void CreateHistory();
    // Lets the history's writer go: its last lines go to the log file only, and it ends once it has
    // written what it holds.
    void DetachHistory();
    struct HistoryLogRelay;
    std::shared_ptr<HistoryLogRelay> historyLog_;
    // The close's steps carried out on this window (MainWindow.cpp).
    class CloseEffects;
    std::unique_ptr<CloseEffects> closeEffects_;
    std::unique_ptr<TClosePlan> closePlan_;
    void appendLogView(const QStringList& lines);
    void startSystemMove();

    // Deletes old recordings and snapshots as the settings ask, at start and every 10 minutes.
    TRetentionKeeper* retention_ = nullptr;
    Design design_ = Design::OneWindow;
    void FreeRoomChecked(const QStringList& shortages);
    void showStorageWarning();
    static constexpr int kFreeRoomCheckMs = 3000;
    std::shared_ptr<WorkerLink<TForm2>> freeRoomLink_;
    bool freeRoomCheckRunning_ = false;
    QStringList freeRoomShortages_;
    QString recordingFailure_;
};
