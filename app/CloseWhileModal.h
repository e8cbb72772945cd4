// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

#include <cstdint>

// The desktop's request to close the main window (WM_DELETE_WINDOW) is dropped by Qt while a modal box or
// dialog blocks the window. This filter passes that request on as an ordinary close of the window, which
// then ends the modal's event loop first. Other events, and every request while no modal is open, go
// their usual way. Acts only on X11 (xcb); elsewhere it does nothing.
class CloseWhileModal : public QAbstractNativeEventFilter
{
public:
    explicit CloseWhileModal(QWidget* window);
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    QPointer<QWidget> window_;
    std::uint32_t wmProtocols_ = 0;
    std::uint32_t wmDeleteWindow_ = 0;
};
