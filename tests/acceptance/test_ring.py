# SPDX-License-Identifier: GPL-3.0-or-later
"""A visitor's ring while the operator types in another program: the question comes up on top, keeps its hands
off the keyboard and ignores keys and clicks for its first 0.5 s; the desktop notification names the station,
carries its picture and brings the question to the front when clicked."""

import json
import os
import re
import socket
import subprocess
import time
import unittest

from harness import BIN, ProgramCase, answer_question, run, settings_text, wait_for

NOTIFICATION_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notification_server.py")
# The question's Yes button, from the box's lower right corner (the left one of Yes and No).
YES_FROM_BOTTOM_RIGHT = (-140, -25)


def decoded_md5(path):
    """The MD5 of the picture's pixels (RGB), whatever its file's encoding."""
    out = run(["ffmpeg", "-v", "error", "-i", path, "-pix_fmt", "rgb24", "-f", "md5", "-"], timeout=20).stdout
    assert out.startswith("MD5="), out
    return out.strip()


def sip_port_bound():
    with open("/proc/net/udp") as f:
        return any(line.split()[1] == "0100007F:13C4" for line in f.readlines()[1:])


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.3", 0))
        return s.getsockname()[1]


class SessionBus:
    """A private session D-Bus with dbus-monitor watching its Notify calls."""

    def __init__(self, root):
        self.procs = []
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, text=True)
        self.procs.append(daemon)
        self.address = daemon.stdout.readline().strip()
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.monitor_path = os.path.join(root, "dbus-monitor.txt")
        self.monitor_out = open(self.monitor_path, "w")
        self.procs.append(subprocess.Popen(
            ["dbus-monitor", "--address", self.address,
             "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
            stdout=self.monitor_out, stderr=subprocess.STDOUT))
        wait_for(lambda: os.path.getsize(self.monitor_path) > 0, 5)

    def spawn(self, cmd):
        p = subprocess.Popen(cmd, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def notify_calls(self):
        """The Notify calls seen on the bus, each as the text of its arguments."""
        with open(self.monitor_path) as f:
            text = f.read()
        return [c for c in re.split(r"\n(?=method call )", text) if c.startswith("method call") and "member=Notify" in c]

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        self.monitor_out.close()


class RingCase(ProgramCase):
    def setUp(self):
        super().setUp()
        self.gate = self.station("Gate")
        self.entrance = self.station("Entrance", sip_port=free_udp_port(), sip_address="127.0.0.3",
                                     args=["--sip-account", "103"])
        self.bus = None

    def tearDown(self):
        super().tearDown()
        if self.bus:
            self.bus.close()

    def start_program(self, bus=None):
        extra_env = {"DBUS_SESSION_BUS_ADDRESS": bus.address} if bus else {"DBUS_SESSION_BUS_ADDRESS": ""}
        p = self.start(settings_text([self.gate, self.entrance]), extra_env=extra_env)
        p.wait_ready()
        p.wait_log(r"^QEL2: MJPEG: send question GET")
        wait_for(lambda: p.note_engines() or p.engines, 10)
        self.assertTrue(wait_for(sip_port_bound, 15), "the program's linphonec did not open its SIP port")
        return p

    def ring(self, p):
        """Entrance's visitor rings; returns the question window and when it was first seen."""
        self.assertTrue(self.entrance.control("/sim/call?state=O")["dialled"])
        boxes = wait_for(p.question_windows, 15, 0.02)
        seen = time.monotonic()
        self.assertTrue(boxes, "the incoming-call question did not show")
        return boxes[0], seen

    def sip_state(self):
        return self.entrance.state()["sip"]["state"]

    def active_window(self):
        out = self.desktop.xdotool("getactivewindow", check=False)
        return out[0] if out else None

    def click_yes(self, box):
        x, y, w, h = self.desktop.geometry(box)
        self.desktop.xdotool("mousemove", "--window", box, w + YES_FROM_BOTTOM_RIGHT[0], h + YES_FROM_BOTTOM_RIGHT[1],
                             "click", "1")


class TypingElsewhere(RingCase):
    def test_keys_typed_in_another_program_answer_nothing(self):
        p = self.start_program()
        # The operator types in another X client (xev shows every key it gets).
        xev_out = open(os.path.join(self.root, "xev.txt"), "w")
        xev = subprocess.Popen(["xev", "-name", "typist", "-geometry", "300x200+700+600"], env=self.desktop.env,
                               stdout=xev_out, stderr=subprocess.STDOUT)
        try:
            typist = wait_for(lambda: self.desktop.windows("^typist$"), 10)
            self.assertTrue(typist, "xev's window did not show")
            typist = typist[0]
            self.desktop.xdotool("windowactivate", "--sync", typist)
            self.assertEqual(self.active_window(), typist)

            box, _ = self.ring(p)
            p.wait_log(r'incoming call \d+ from "Entrance"')
            for keys in (["Return"], ["alt+y"], ["space"], ["y"]):
                time.sleep(0.3)
                self.desktop.xdotool("key", *keys)
            time.sleep(1.5)
            self.assertEqual(self.active_window(), typist, "the ring took the keyboard from the other program")
            self.assertEqual(p.question_windows(), [box], "the question went")
            self.assertEqual(self.sip_state(), "ringing", "a key meant for the other program answered the call")
            with open(xev_out.name) as f:
                typed = f.read()
            for key in ("Return", "space", "(keysym 0x79, y)"):
                self.assertIn(key, typed, "the other program did not get the keys")
            # The question is on top of the other program all the same.
            stacking = run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], self.desktop.env).stdout
            order = [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", stacking)]
            self.assertGreater(order.index(int(box)), order.index(int(typist)), stacking)
        finally:
            xev.terminate()
            xev.wait(5)
            xev_out.close()
        self.assertTrue(self.entrance.control("/sim/hangup")["hung_up"])
        self.assertIsNotNone(wait_for(lambda: not p.question_windows(), 5))
        self.assertCleanExit(p)


class KeysWhileRinging(RingCase):
    def test_lock_key_opens_the_ringing_stations_lock_only(self):
        p = self.start_program()
        p.wait_log(r"^QEL2: EVENTS: lock buttons shown$", 20)
        box, _ = self.ring(p)
        # The operator turns to the question (it blocks the window) and opens the ringing station's lock from
        # the keyboard.
        mark = len(p.log())
        answer_question(self.desktop, box, "ctrl+shift+1")
        p.wait_log(r"^KEYS: open lock 1 of Entrance$", start=mark)
        self.assertTrue(wait_for(lambda: self.entrance.requests("/cgi-bin/remctrl.sh?id=relay1") == 1, 5),
                        self.entrance.state()["requests"])
        self.assertEqual(self.gate.requests("/cgi-bin/remctrl.sh?id=relay1"), 0)
        self.assertEqual(self.sip_state(), "ringing")
        self.assertTrue(self.entrance.control("/sim/hangup")["hung_up"])
        self.assertIsNotNone(wait_for(lambda: not p.question_windows(), 5))
        # With the question gone no station rings: the key opens nothing.
        window = p.main_window()
        self.desktop.xdotool("windowactivate", "--sync", window, check=False)
        mark = len(p.log())
        self.desktop.xdotool("key", "--window", window, "ctrl+shift+1")
        p.wait_log(r"^KEYS: no station is shown alone or rings: lock 1 stays closed$", start=mark)
        self.assertEqual(self.entrance.requests("/cgi-bin/remctrl.sh?id=relay1"), 1)
        self.assertCleanExit(p)


class ClickGuard(RingCase):
    def test_a_click_before_half_a_second_does_nothing_and_one_after_answers(self):
        # A session bus without a notification service: the ring still asks, and the Notify call is seen.
        self.bus = SessionBus(self.root)
        p = self.start_program(self.bus)
        box, seen = self.ring(p)
        time.sleep(max(0.0, seen + 0.2 - time.monotonic()))
        self.click_yes(box)
        time.sleep(0.3)
        self.assertEqual(p.question_windows(), [box], "a click at 0.2 s answered")
        self.assertEqual(self.sip_state(), "ringing")
        time.sleep(max(0.0, seen + 0.8 - time.monotonic()))
        self.click_yes(box)
        self.assertTrue(wait_for(lambda: self.sip_state() == "connected", 10), "a click at 0.8 s did not answer")
        self.assertIsNotNone(wait_for(lambda: not p.question_windows(), 5))

        calls = self.bus.notify_calls()
        self.assertEqual(len(calls), 1, calls)
        self.assertIn('string "Entrance rings"', calls[0])
        p.wait_log(r"^Desktop notification: not shown \(")
        self.assertTrue(self.entrance.control("/sim/hangup")["hung_up"])
        self.assertCleanExit(p)


class Notification(RingCase):
    def test_notification_names_the_station_with_its_picture_and_its_click_brings_the_question(self):
        self.bus = SessionBus(self.root)
        record = os.path.join(self.root, "notifications.jsonl")
        click = os.path.join(self.root, "click")
        self.bus.spawn(["/usr/bin/python3", NOTIFICATION_SERVER, record, click])
        self.assertTrue(wait_for(lambda: os.path.exists(record), 10), "the notification service did not start")
        p = self.start_program(self.bus)
        time.sleep(2)  # the panel shows the station's live picture by then
        box, _ = self.ring(p)

        def entries(method):
            with open(record) as f:
                return [e for e in map(json.loads, f) if e["method"] == method]

        def notifies():
            return entries("Notify")

        self.assertTrue(wait_for(notifies, 5), "no Notify reached the service")
        time.sleep(1)
        [n] = notifies()
        self.assertEqual(n["summary"], "Entrance rings")
        self.assertEqual(n["body"], "Receive incoming Call ?")
        self.assertEqual(n["actions"][0], "default")
        self.assertIn("image-path", n["hints"])
        # The station's picture of the moment, as its panel shows it (the camera area's 384x288), not the
        # skin's picture of a camera that sends nothing.
        self.assertIn("PNG image data, 384 x 288", run(["file", n["image_path"]]).stdout)
        skin = os.path.join(BIN, "skin", "camera_not present.png")
        self.assertNotEqual(decoded_md5(n["image_path"]), decoded_md5(skin))
        self.assertEqual(len(self.bus.notify_calls()), 1)

        self.assertNotEqual(self.active_window(), box)
        open(click, "w").close()
        self.assertTrue(wait_for(lambda: self.active_window() == box, 5), "the click did not bring the question")
        p.wait_log(r"^Desktop notification clicked")
        time.sleep(0.3)
        self.desktop.xdotool("key", "alt+y")
        self.assertTrue(wait_for(lambda: self.sip_state() == "connected", 10), "the question did not take the key")
        self.assertTrue(wait_for(lambda: entries("CloseNotification"), 5), "the notification stayed after the answer")
        self.assertTrue(self.entrance.control("/sim/hangup")["hung_up"])
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
