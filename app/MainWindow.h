// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/ClosePlan.h"
#include "app/Tray.h"
#include "base/EventLog.h"
#include "base/LogSink.h"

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
class TRingNotice;
class THistoryDesk;
class THistoryWindow;
class TStorageWatcher;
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

    // Visitor history (app/HistoryDesk.h): the writer, the shared history and the recorder; the window
    // hands it the panels' and the calls' events (HistoryWiring.cpp).
    THistoryDesk* History = nullptr;
    // The history window (Ctrl+H, the tray icon's menu, the title bar's history button); made when first
    // opened.
    THistoryWindow* HistoryWindow = nullptr;
    HotSpot* HistoryImage = nullptr;
    QLabel* HistoryButtonPicture = nullptr;
    void ShowHistory();
    // The history button left of the settings button, in the layout's title bar.
    void PlaceHistoryButton(bool oneWindow);
    // A text of the history window in the current language.
    QString HistoryText(const QString& key, const QString& english) const;
    // The name of the station as its panel shows it.
    QString StationShownName(int index) const;

    // The four door panels, in order (panel 1 first).
    std::array<TGuardPanel*, 4> GuardPanels{};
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
    // On the title bar while Storage warns: a recording or snapshot folder is under the free-room floor,
    // or a recording could not be saved (until the next one is).
    QLabel* StorageWarning = nullptr;
    // The free room of the recording and snapshot folders and the retention keeper (app/StorageWatcher.h).
    TStorageWatcher* Storage = nullptr;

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
    void WireSip();
    void CreateHistory();
    void WireStorage();
    // The history window goes, then the history desk lets its writer go: its last lines go to the log
    // file only, and it ends once it has written what it holds.
    void DetachHistory();
    int PanelIndex(const TGuardPanel* panel) const;
    // The close's steps carried out on this window (MainWindow.cpp).
    class CloseEffects;
    std::unique_ptr<CloseEffects> closeEffects_;
    std::unique_ptr<TClosePlan> closePlan_;
    void appendLogView(const QStringList& lines);
    void startSystemMove();

    Design design_ = Design::OneWindow;
    void ShowStorageWarning(const QString& text, const QString& details);
};
