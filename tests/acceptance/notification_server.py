# SPDX-License-Identifier: GPL-3.0-or-later
"""A desktop notification service for the acceptance cases: owns org.freedesktop.Notifications on the session
bus given in DBUS_SESSION_BUS_ADDRESS, writes each Notify call as one JSON line to the file named first
(app_name, replaces_id, app_icon, summary, body, actions, hints' names and image-path), answers with ids from
1 up, and when the file named second appears, clicks the last notification (ActionInvoked id "default").
Runs with the system's Python (python3-gi)."""

import json
import os
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>"""

record_path, click_path = sys.argv[1], sys.argv[2]
state = {"last": 0, "conn": None, "clicked": False}


def record(entry):
    with open(record_path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        state["last"] = replaces or state["last"] + 1
        record({"method": "Notify", "app_name": app, "replaces_id": replaces, "app_icon": icon, "summary": summary,
                "body": body, "actions": actions, "hints": sorted(hints), "image_path": hints.get("image-path", ""),
                "id": state["last"]})
        invocation.return_value(GLib.Variant("(u)", (state["last"],)))
    elif method == "CloseNotification":
        record({"method": "CloseNotification", "id": params.unpack()[0]})
        invocation.return_value(None)
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body", "body-images"],)))
    else:
        invocation.return_value(GLib.Variant("(ssss)", ("acceptance", "qelpanel", "1", "1.2")))


def on_bus(conn, name):
    state["conn"] = conn
    conn.register_object("/org/freedesktop/Notifications", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0],
                         on_call, None, None)


def on_name(conn, name):
    record({"method": "ready"})


def poll():
    if not state["clicked"] and os.path.exists(click_path) and state["conn"] and state["last"]:
        state["clicked"] = True
        state["conn"].emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", GLib.Variant("(us)", (state["last"], "default")))
        record({"method": "clicked", "id": state["last"]})
    return True


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 None)
GLib.timeout_add(50, poll)
GLib.MainLoop().run()
