// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's keys: one station alone or all of them, the locks and the snapshot of the station in
// view, the keys' help; the title bar's hot spots get names a screen reader can say.

#include "app/HotSpot.h"
#include "app/MainWindow.h"
#include "base/Settings.h"
#include "panel/GuardPanel.h"
#include "panel/ImageButton.h"

#include <QDialog>
#include <QLabel>
#include <QShortcut>
#include <QVBoxLayout>

namespace {
// One row of the keys' help: the keys as shown, the DeskText key of the wording, and its English
// default.
struct KeyHelp
{
    const char* keys;
    const char* textKey;
    const char* english;
};

// The help rows in display order. They describe the keys; the shortcuts themselves are made in
// CreateKeys and AddQuestionKeys.
constexpr KeyHelp kKeyHelp[] = {
    {"Ctrl+1 … Ctrl+4", "KeyStationAlone", "Show that station alone"},
    {"Ctrl+0", "KeyAllStations", "Show all stations"},
    {"Ctrl+Shift+1", "KeyLock1", "Open lock 1 of the station shown alone or ringing"},
    {"Ctrl+Shift+2", "KeyLock2", "Open lock 2 of the station shown alone or ringing"},
    {"Ctrl+S", "KeySnapshot", "Take a snapshot of the station shown alone or ringing"},
    {"Ctrl+H", "KeyHistory", "History"},
    {"F1", "KeyHelp", "This list of keys"},
    {"Tab, Space", "KeyTab", "Go from button to button, press the button"},
};
} // namespace

void TForm2::CreateKeys()
{
    // The panels' places are recorded once, so CreateKeys must run after the panels have their
    // final geometry. LeaveStationAlone puts the panels back to these places.
    for (int i = 0; i < 4; ++i)
        panelPlaces_[size_t(i)] = GuardPanels[size_t(i)]->geometry();

    SettingsImage->setAccessibleName(QStringLiteral("Settings"));
    MinimizeImage->setAccessibleName(QStringLiteral("Minimise"));
    CloseImage->setAccessibleName(QStringLiteral("Close QELPanel"));
    if (HistoryImage)
        HistoryImage->setAccessibleName(QStringLiteral("History"));
    // Keeps this button out of the Tab order, so keyboard focus never lands on it.
    LogImageSecretButton->setFocusPolicy(Qt::NoFocus);

    // Each shortcut is parented to the window and connected with the window as context, so it
    // lives and dies with the window.
    auto addKey = [this](QKeySequence keys, const char* name, std::function<void()> action) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setObjectName(QString::fromLatin1(name));
        connect(shortcut, &QShortcut::activated, this, std::move(action));
    };
    // Indexed by number: digits[i + 1] for i 0..3 gives Key_1..Key_4, and digits[lock] for lock
    // 1..2 gives Key_1 and Key_2.
    const Qt::Key digits[] = {Qt::Key_0, Qt::Key_1, Qt::Key_2, Qt::Key_3, Qt::Key_4};
    addKey(QKeySequence(Qt::CTRL | Qt::Key_0), "AllStationsShortcut", [this] { ShowStationAlone(-1); });
    for (int i = 0; i < 4; ++i)
        addKey(QKeySequence(Qt::CTRL | digits[i + 1]), "StationAloneShortcut",
               [this, i] { ShowStationAlone(i); });
    for (int lock = 1; lock <= 2; ++lock)
        addKey(QKeySequence(Qt::CTRL | Qt::SHIFT | digits[lock]), "LockShortcut",
               [this, lock] { OpenLockByKey(lock); });
    addKey(QKeySequence(Qt::CTRL | Qt::Key_S), "SnapshotShortcut", [this] { SnapshotByKey(); });
    addKey(QKeySequence(Qt::Key_F1), "KeysHelpShortcut", [this] { ShowKeysHelp(); });
}

void TForm2::OpenLockByKey(int lock)
{
    // If no station is in view, the key only writes a log line.
    const int i = StationInView();
    if (i < 0) {
        onLog(QStringLiteral("KEYS: no station is shown alone or rings: lock %1 stays closed").arg(lock));
        return;
    }
    TGuardPanel* panel = GuardPanels[size_t(i)];
    ImageButton* button = lock == 1 ? panel->Lock1Button : panel->Lock2Button;
    // The key opens the lock only when the panel shows that lock's button, so it never opens a
    // lock that the panel itself does not offer.
    if (!button->isVisibleTo(panel)) {
        onLog(QStringLiteral("KEYS: lock %1 of %2 cannot be opened now").arg(lock).arg(panel->ShownName()));
        return;
    }
    onLog(QStringLiteral("KEYS: open lock %1 of %2").arg(lock).arg(panel->ShownName()));
    panel->Station().OpenLock(lock);
}

void TForm2::SnapshotByKey()
{
    const int i = StationInView();
    if (i < 0) {
        onLog(QStringLiteral("KEYS: no station is shown alone or rings: no snapshot"));
        return;
    }
    TGuardPanel* panel = GuardPanels[size_t(i)];
    // The camera button's visibility gates the key in the same way as the lock buttons do.
    if (!panel->CameraButton->isVisibleTo(panel)) {
        onLog(QStringLiteral("KEYS: no snapshot of %1 can be taken now").arg(panel->ShownName()));
        return;
    }
    onLog(QStringLiteral("KEYS: snapshot of %1").arg(panel->ShownName()));
    // The snapshot runs between the camera button's down and up handlers.
    panel->CameraMouseDown();
    panel->Station().TakeSnapshot(true);
    panel->CameraMouseUp();
}

// These shortcuts belong to the question and go when it is deleted. Being in its window, they work
// while it has focus and the main window's shortcuts do not.
void TForm2::AddQuestionKeys(QWidget* question)
{
    // The question blocks the window while it is open: the ringing station's keys work in it as well.
    const struct
    {
        QKeySequence keys;
        std::function<void()> action;
    } keys[] = {
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_1), [this] { OpenLockByKey(1); }},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_2), [this] { OpenLockByKey(2); }},
        {QKeySequence(Qt::CTRL | Qt::Key_S), [this] { SnapshotByKey(); }},
    };
    for (const auto& k : keys) {
        auto* shortcut = new QShortcut(k.keys, question);
        connect(shortcut, &QShortcut::activated, this, k.action);
    }
}

// Returns the index of the station in view, or -1. A station shown alone takes priority: when it
// is not seen, a ringing station is ignored.
int TForm2::StationInView() const
{
    const auto seen = [this](int i) {
        const TGuardPanel* p = GuardPanels[size_t(i)];
        // A panel counts as seen only if the window is visible, the panel is visible in it, and
        // the panel's centre lies inside the window's rect.
        return isVisible() && p->isVisibleTo(this) && rect().contains(p->geometry().center());
    };
    if (soloPanel_ >= 0)
        return seen(soloPanel_) ? soloPanel_ : -1;
    if (ringingPanel_ >= 0 && seen(ringingPanel_))
        return ringingPanel_;
    return -1;
}

void TForm2::ShowStationAlone(int index)
{
    // Any negative index restores the design chosen from whether stations 2 to 4 are enabled.
    if (index < 0) {
        const QelSettings& s = CurrentSettings();
        SetDesign(DesignForStations(s.station[1].enabled, s.station[2].enabled, s.station[3].enabled));
        onLog(QStringLiteral("DESIGN: all stations"));
        return;
    }
    TGuardPanel* chosen = GuardPanels[size_t(index)];
    // A station that is not in use is refused, and the layout stays as it was.
    if (!chosen->GuardEnable()) {
        onLog(QStringLiteral("KEYS: station %1 is not in use").arg(index + 1));
        return;
    }
    SetDesign(Design::OneWindow);
    for (int i = 0; i < 4; ++i)
        GuardPanels[size_t(i)]->setVisible(i == index);
    // The station alone takes the first panel's place, whatever its own index.
    chosen->setGeometry(panelPlaces_[0]);
    chosen->raise();
    soloPanel_ = index;
    // The keyboard goes to the station's first button: Tab goes on along its bar.
    for (ImageButton* b :
         {chosen->CameraButton, chosen->IncomingCallButton, chosen->Lock1Button, chosen->Lock2Button})
        if (b->isVisibleTo(chosen)) {
            b->setFocus(Qt::ShortcutFocusReason);
            break;
        }
    onLog(QStringLiteral("DESIGN: station %1 alone (%2)").arg(index + 1).arg(chosen->ShownName()));
}

void TForm2::LeaveStationAlone()
{
    // Does nothing when no station is shown alone.
    if (soloPanel_ < 0)
        return;
    soloPanel_ = -1;
    for (int i = 0; i < 4; ++i) {
        GuardPanels[size_t(i)]->setGeometry(panelPlaces_[size_t(i)]);
        GuardPanels[size_t(i)]->show();
    }
}

void TForm2::ShowKeysHelp()
{
    // A new dialog is built only when keysHelp_ holds none. WA_DeleteOnClose deletes the dialog
    // when it is closed.
    if (!keysHelp_) {
        keysHelp_ = new QDialog(this, Qt::Dialog);
        keysHelp_->setObjectName(QStringLiteral("KeysHelp"));
        keysHelp_->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(keysHelp_);
        auto* text = new QLabel(keysHelp_);
        text->setObjectName(QStringLiteral("KeysHelpText"));
        text->setTextFormat(Qt::RichText);
        layout->addWidget(text);
    }
    // The title and rows are set on every call, so showing an open list again refreshes its
    // wording.
    keysHelp_->setWindowTitle(DeskText(QStringLiteral("KeysTitle"), QStringLiteral("QELPanel keys")));
    QString rows;
    for (const KeyHelp& k : kKeyHelp)
        rows +=
            QStringLiteral("<tr><td><b>%1</b></td><td>&nbsp;&nbsp;%2</td></tr>")
                .arg(QString::fromUtf8(k.keys).toHtmlEscaped(),
                     DeskText(QString::fromLatin1(k.textKey), QString::fromUtf8(k.english)).toHtmlEscaped());
    keysHelp_->findChild<QLabel*>(QStringLiteral("KeysHelpText"))
        ->setText(QStringLiteral("<table>%1</table>").arg(rows));
    keysHelp_->show();
    keysHelp_->raise();
    keysHelp_->activateWindow();
    onLog(QStringLiteral("KEYS: the list of keys is shown"));
}
