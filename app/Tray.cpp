// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Tray.h"

#include "panel/GuardPanel.h"

#include <QWidget>

TTray::TTray(QWidget* window, const std::array<TGuardPanel*, 4>& panels, LogFn log)
    : QObject(window), window_(window), panels_(panels), log_(std::move(log)),
      icon_(new QSystemTrayIcon(window->windowIcon(), this))
{
    icon_->setToolTip(QStringLiteral("QELPanel"));
    connect(icon_, &QSystemTrayIcon::activated, this, &TTray::OnIconMessage);
}

void TTray::WindowStateChanged()
{
    const bool minimised = window_->windowState() & Qt::WindowMinimized;
    if (minimised && !hidden_)
        QMetaObject::invokeMethod(
            this,
            [this] {
                // The window may be back by now (a restore right after the minimise).
                if (window_->windowState() & Qt::WindowMinimized)
                    OnMinimizeApplication();
            },
            Qt::QueuedConnection);
    // Without a tray the desktop itself brings the minimised window back (task bar, window list).
    else if (!minimised && hidden_ && !QSystemTrayIcon::isSystemTrayAvailable())
        QMetaObject::invokeMethod(
            this, [this] { OnRestoreApplication(); }, Qt::QueuedConnection);
}

void TTray::OnMinimizeApplication()
{
    if (hidden_)
        return;
    log_(QStringLiteral("Minimize Application"));
    hidden_ = true;
    for (size_t i = 0; i < panels_.size(); ++i) {
        bringVideo_[i] = panels_[i]->BringVideo();
        panels_[i]->SetBringVideo(false);
    }
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        window_->hide();
        icon_->show();
    } else {
        // Without a tray the window stays minimised on the task bar, where the desktop restores it.
        log_(QStringLiteral("No system tray available: the window stays minimised on the task bar"));
    }
}

void TTray::OnIconMessage(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger)
        OnRestoreApplication();
}

void TTray::OnRestoreApplication(bool activate)
{
    if (!hidden_)
        return;
    log_(QStringLiteral("Restore Application"));
    hidden_ = false;
    icon_->hide();
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    if (activate)
        window_->activateWindow();
    for (size_t i = 0; i < panels_.size(); ++i)
        panels_[i]->SetBringVideo(bringVideo_[i]);
}
