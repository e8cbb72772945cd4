// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"

#include <QObject>
#include <QSystemTrayIcon>

#include <array>

class QWidget;
class TGuardPanel;

// The main window's place in the system tray (GUI thread). Minimising puts the window into the tray: the
// window is hidden, the icon shown, and the panels stop bringing video; a left click on the icon brings
// the window back and each panel's video as it was. Without a system tray the window stays minimised on
// the task bar, and the desktop's restore brings it back.
class TTray : public QObject
{
    Q_OBJECT
public:
    TTray(QWidget* window, const std::array<TGuardPanel*, 4>& panels, LogFn log);

    QSystemTrayIcon* Icon() const { return icon_; }
    bool HiddenInTray() const { return hidden_; }

    // "Minimize Application"; nothing while already in the tray.
    void OnMinimizeApplication();
    // "Restore Application"; nothing while not in the tray. activate false (a ring) leaves the keyboard
    // where it is.
    void OnRestoreApplication(bool activate = true);
    // The icon's callback: a left click (Trigger) restores the window, other clicks do nothing.
    void OnIconMessage(QSystemTrayIcon::ActivationReason reason);
    // The window's state changed (minimised by the desktop or the minimise hot spot, or restored).
    void WindowStateChanged();

private:
    QWidget* window_;
    std::array<TGuardPanel*, 4> panels_;
    LogFn log_;
    QSystemTrayIcon* icon_;
    bool hidden_ = false;
    std::array<bool, 4> bringVideo_{};
};
