# SPDX-License-Identifier: GPL-3.0-or-later
"""Small X11 requests the tests need that no command-line tool here makes: the desktop's close request to a
window, and the owner of a selection (a notification area owns _NET_SYSTEM_TRAY_S0). libX11 via ctypes."""

import ctypes
import ctypes.util
import sys

_x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XInternAtom.restype = ctypes.c_ulong
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XGetSelectionOwner.restype = ctypes.c_ulong
_x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def selection_owner(display_name, selection):
    """The window that owns the selection, 0 when none does."""
    dpy = _x.XOpenDisplay(display_name.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display_name}")
    try:
        return _x.XGetSelectionOwner(dpy, _x.XInternAtom(dpy, selection.encode(), 0))
    finally:
        _x.XCloseDisplay(dpy)


def close_window(display_name, window):
    """Sends the window WM_DELETE_WINDOW, as a window manager or task bar does when the user closes it."""
    dpy = _x.XOpenDisplay(display_name.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display_name}")
    try:
        ev = XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = int(window)
        ev.xclient.message_type = _x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.l[0] = _x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.l[1] = 0  # CurrentTime
        if not _x.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(ev)):
            raise RuntimeError("XSendEvent failed")
        _x.XFlush(dpy)
    finally:
        _x.XCloseDisplay(dpy)


if __name__ == "__main__":
    close_window(sys.argv[1], int(sys.argv[2], 0))


_x.XGetImage.restype = ctypes.c_void_p
_x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                         ctypes.c_ulong, ctypes.c_int]
_x.XGetPixel.restype = ctypes.c_ulong
_x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
_x.XDestroyImage.argtypes = [ctypes.c_void_p]


def pixel(display_name, window, x, y):
    """The (red, green, blue) of a window's pixel at (x, y), as the screen shows it (24-bit true colour)."""
    dpy = _x.XOpenDisplay(display_name.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display_name}")
    try:
        image = _x.XGetImage(dpy, int(window), x, y, 1, 1, 0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
        if not image:
            raise RuntimeError("XGetImage failed")
        value = _x.XGetPixel(image, 0, 0)
        _x.XDestroyImage(image)
        return (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF
    finally:
        _x.XCloseDisplay(dpy)
