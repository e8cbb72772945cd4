// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/CloseWhileModal.h"

#include <QApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

// Interns the named X11 atom with a blocking round trip and returns its number, or 0 when the
// server sends no reply. Because only_if_exists is 0, the server creates the atom if it has none
// by that name.
std::uint32_t Atom(xcb_connection_t* c, const char* name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply)
        return 0;
    const std::uint32_t atom = reply->atom;
    // xcb allocates the reply with malloc, and the caller must free it.
    std::free(reply);
    return atom;
}

} // namespace

CloseWhileModal::CloseWhileModal(QWidget* window) : window_(window)
{
    // Off X11 there is no such interface, so both atoms stay 0 and nativeEventFilter lets every
    // event through.
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    wmProtocols_ = Atom(x11->connection(), "WM_PROTOCOLS");
    wmDeleteWindow_ = Atom(x11->connection(), "WM_DELETE_WINDOW");
}

bool CloseWhileModal::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/)
{
    if (wmDeleteWindow_ == 0 || !window_ || eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit of response_type marks an event sent by another client (SendEvent), which is how
    // window managers deliver WM_DELETE_WINDOW. Masking it lets such events match.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* cm = static_cast<const xcb_client_message_event_t*>(message);
    if (cm->type != wmProtocols_ || cm->format != 32 || cm->data.data32[0] != wmDeleteWindow_ ||
        cm->window != window_->winId() || !QApplication::activeModalWidget())
        return false;
    // Queued, so the close runs from the event loop after this filter has returned. Returning true
    // keeps Qt from handling the message itself.
    QMetaObject::invokeMethod(window_, &QWidget::close, Qt::QueuedConnection);
    return true;
}
