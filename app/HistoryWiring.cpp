// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's side of the visitor history: the history desk fed with the panels' and the calls'
// events, the ways to the history window, and the window itself.
#include "app/HistoryDesk.h"
#include "app/HistoryWindow.h"
#include "app/HotSpot.h"
#include "app/LocalisationClient.h"
#include "app/MainWindow.h"
#include "app/SipDesk.h"
#include "base/Settings.h"
#include "base/Support.h"
#include "panel/GuardPanel.h"
#include "panel/ImageButton.h"

#include <QMenu>
#include <QShortcut>

#include <utility>

QString TForm2::StationShownName(int index) const
{
    if (index < 0 || index > 3)
        return {};
    const TGuardPanel* panel = GuardPanels[size_t(index)];
    const QString shown = panel->GuardNameLabel ? panel->GuardNameLabel->text().trimmed() : QString();
    return shown.isEmpty() ? panel->GuardName() : shown;
}

int TForm2::PanelIndex(const TGuardPanel* panel) const
{
    for (size_t i = 0; i < GuardPanels.size(); ++i)
        if (GuardPanels[i] == panel)
            return int(i);
    return -1;
}

// The history window is removed before History is detached; History is checked because it is null
// when CreateHistory has not run.
void TForm2::DetachHistory()
{
    // The history window asks this window for its texts: it goes while this window is still whole, not
    // among the children that QWidget's destructor deletes after this window's part is gone.
    delete std::exchange(HistoryWindow, nullptr);
    if (History)
        History->Detach();
}

// Builds the history desk, with this window's log and the panels' shown names, and routes each
// panel's snapshot, lock and relay events and the SIP desk's call start and end to it, tagged with
// the panel's index. Also sets up the three ways to open the history window: Ctrl+H, the title-bar
// spot and the tray menu. It must run before ShowHistory, which dereferences History.
void TForm2::CreateHistory()
{
    History = new THistoryDesk([this](const QString& line) { onLog(line); }, this);
    History->StationName = [this](int index) { return StationShownName(index); };
    connect(History, &THistoryDesk::sharedStateChanged, this,
            [this](THistoryDesk::SharedState state, const QDateTime& since) {
                // The window is made only on first use, so changes before then are dropped;
                // ShowHistory passes the current state when it creates the window.
                if (HistoryWindow)
                    HistoryWindow->SetSharedState(state, since);
            });

    // Ways to the history window.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), this);
    shortcut->setObjectName(QStringLiteral("HistoryShortcut"));
    connect(shortcut, &QShortcut::activated, this, &TForm2::ShowHistory);
    // The picture and the clickable spot over it share one x, so PlaceHistoryButton moves both.
    HistoryButtonPicture = new QLabel(Panel1);
    HistoryButtonPicture->setObjectName(QStringLiteral("HistoryButtonPicture"));
    HistoryButtonPicture->setGeometry(823, 0, 24, 26);
    HistoryButtonPicture->setPixmap(
        SkinPixmap(QStringLiteral("titlebutton_history.png"), devicePixelRatioF()));
    HistoryImage = new HotSpot(Panel1);
    HistoryImage->setObjectName(QStringLiteral("HistoryImage"));
    HistoryImage->setGeometry(823, 1, 24, 25);
    HistoryImage->setToolTip(QStringLiteral("History"));
    // Queued, so ShowHistory runs from the event loop after the click's own handling has returned.
    connect(HistoryImage, &HotSpot::clicked, this, &TForm2::ShowHistory, Qt::QueuedConnection);
    auto* trayMenu = new QMenu(this);
    trayMenu->setObjectName(QStringLiteral("TrayMenu"));
    QAction* historyAction = trayMenu->addAction(QStringLiteral("History"));
    historyAction->setObjectName(QStringLiteral("HistoryAction"));
    connect(historyAction, &QAction::triggered, this, &TForm2::ShowHistory);
    TrayIcon->setContextMenu(trayMenu);
    // The tray action and the tooltip start in English and take the translated caption on each
    // language change.
    connect(this, &TForm2::languageChanged, this, [this, historyAction] {
        const QString title = HistoryText(QStringLiteral("Caption"), QStringLiteral("History"));
        historyAction->setText(title);
        HistoryImage->setToolTip(title);
        if (HistoryWindow)
            HistoryWindow->Retranslate();
    });

    // i is captured by value, so each panel's callbacks report that panel's own index, 0 to 3.
    for (int i = 0; i < 4; ++i) {
        TStationSupervisor& station = GuardPanels[size_t(i)]->Station();
        station.SnapshotSaved = [this, i](const QString& file, bool manual, const QString& sha256) {
            History->SnapshotSaved(i, file, manual, sha256);
        };
        station.LockRequested = [this, i](int lock) { History->LockRequested(i, lock); };
        station.RelaySwitchedOn = [this, i](int relay) { History->RelaySwitchedOn(i, relay); };
    }
    Sip->CallBegins = [this](int index) { History->CallBegins(index); };
    Sip->CallFinished = [this](const CallRecord& call, int index) { History->CallFinished(call, index); };
}

void TForm2::PlaceHistoryButton(bool oneWindow)
{
    if (!HistoryImage)
        return;
    // 361 in the one-window layout, otherwise 823, the place CreateHistory first gives it.
    const int x = oneWindow ? 361 : 823;
    HistoryButtonPicture->move(x, 0);
    HistoryImage->move(x, 1);
    // The picture is raised first and the spot after it, so the spot stays on top and takes the
    // clicks.
    HistoryButtonPicture->raise();
    HistoryImage->raise();
}

QString TForm2::HistoryText(const QString& key, const QString& english) const
{
    // With no localisation client or no engine, the English text is returned as given.
    TLanguageEngine* engine = LangManClient1 ? LangManClient1->Engine() : nullptr;
    return engine ? engine->Text(QStringLiteral("HistoryWindow"), key, english) : english;
}

void TForm2::ShowHistory()
{
    // The window is made once and reused; later calls only open it again.
    if (!HistoryWindow) {
        HistoryWindow = new THistoryWindow(
            History->DatabasePath(),
            [this](const QString& key, const QString& english) { return HistoryText(key, english); },
            History->LogFunction(), this);
        HistoryWindow->SetSharedState(History->CurrentSharedState(), History->SharedSince());
        // Rows name files; only those in the folders of the settings of the moment are opened.
        HistoryWindow->FileFolders = [] {
            const QelSettings& s = CurrentSettings();
            return QStringList{s.aviDirectory, s.jpgDirectory};
        };
    }
    HistoryWindow->Open();
}
