# SPDX-License-Identifier: GPL-3.0-or-later
"""The window never freezes: the GUI thread's event loop is measured (the program's lag probe,
QELPANEL_LAG_PROBE) while an operator's day happens to it: a station goes away and comes back, a call is
answered in the question box, recorded and snapshot, the camera and both lock buttons are clicked, the
settings are saved and the window is closed. No heartbeat may come 100 ms late.

With QEL_STRACE_GUI=1 the program's main thread is also traced (strace -T) for sleeps and blocking waits;
none may last 50 ms or more."""

import os
import re
import socket
import subprocess
import threading
import time
import unittest

from harness import ProgramCase, settings_text, settings_title, wait_for
from test_calls import PANEL2_LOCK1, CallCase
from test_close import CLOSE_HOT_SPOT, open_settings
from test_settings import SAVE_BUTTON

# Panel 1's camera button (panel at (-1, 26), button bar at y 289 .. 351 of it, CameraButton x 110 .. 172)
# and panel 2's second lock button (Lock2Button x 350 .. 440 of the bar).
PANEL1_CAMERA = (140, 26 + 289 + 40)
PANEL2_LOCK2 = (459 + 395, PANEL2_LOCK1[1])
# The close hot spot in the one-window layout (x 434 .. 455).
CLOSE_HOT_SPOT_ONE_WINDOW = (444, 12)
WORST_LAG_MS = 100
LONGEST_WAIT_S = 0.05


def read_lags(path, since_ms):
    """The lag lines of the probe's file at or after since_ms (monotonic ms): [(lag ms, at ms)], and the
    summary line."""
    lags, summary = [], None
    with open(path) as f:
        for line in f:
            m = re.match(r"^lag (\d+) ms at (\d+)$", line.strip())
            if m and int(m.group(2)) >= since_ms:
                lags.append((int(m.group(1)), int(m.group(2))))
            if line.startswith("summary "):
                summary = line.strip()
    return lags, summary


def gui_waits(path):
    """The sleeps and blocking waits strace saw on the main thread while its event loop ran (until the lag
    probe wrote its summary; the last step of exit joins the workers): [(seconds, line)]."""
    waits = []
    with open(path, errors="replace") as f:
        for line in f:
            if " write(" in line and '"summary worst' in line:
                break
            m = re.search(r"^[\d:.]*\s*(\w+)\((.*)\)\s+=.*<(\d+\.\d+)>$", line.strip())
            if not m or m.group(1) not in ("nanosleep", "clock_nanosleep", "futex", "select", "pselect6",
                                           "wait4", "waitid"):
                continue
            if m.group(1) == "futex" and "WAIT" not in m.group(2):
                continue
            waits.append((float(m.group(3)), line.strip()))
    return waits


class Lag(CallCase):
    def test_event_loop_never_held_during_an_operators_day(self):
        probe = os.path.join(self.root, "lag.txt")
        p = self.start(settings_text([self.gate, self.entrance], {"SaveToJPG": "1"}),
                       extra_env={"QELPANEL_LAG_PROBE": probe})
        p.wait_ready()
        p.wait_log(r"^QEL2: MJPEG: send question GET")
        wait_for(lambda: p.note_engines() or p.engines, 10)
        p.wait_log(r"^QEL1: VIDEO: Video thread state changed to:1$")
        tracer = None
        if os.environ.get("QEL_STRACE_GUI"):
            trace = os.path.join(self.root, "gui.strace")
            tracer = subprocess.Popen(["strace", "-T", "-tt", "-o", trace, "-e",
                                       os.environ.get("QEL_STRACE_FILTER", "trace=nanosleep,clock_nanosleep,futex,select,pselect6,wait4,waitid,write"),
                                       "-p", str(p.proc.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: os.path.exists(trace) and os.path.getsize(trace) > 0, 10)
        since = int(time.monotonic() * 1000)

        # Station 1 goes away and comes back on the same port; its video comes back.
        gone = len(p.log())
        self.gate.stop()
        # The station's address still answers; its services are tried again after growing pauses, and the
        # repeated failure is logged once.
        p.wait_log(r"^QEL1: EVENTS: ERROR Can not connect TCPClient to 127\.0\.0\.1$", 20, start=gone)
        back = len(p.log())
        self.gate = self.station("Gate", port=self.gate.port, args=["--sip-account", "102"])
        p.wait_log(r"^QEL1: VIDEO: Video thread state changed to:1$", 30, start=back)
        # The state reaction (every 200 ms) shows the camera button again.
        p.wait_log(r"^QEL1: VIDEO: snapshot button shown$", start=back)

        # The camera button of panel 1.
        start = len(p.log())
        self.desktop.click(p.main_window(), *PANEL1_CAMERA)
        p.wait_log(r'^QEL1: Save snapshot to "', start=start)

        # A call on station 2, answered in the question box: its snapshot and recording.
        start = len(p.log())
        self.answer(self.ring(p), yes=True)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "connected", 10), self.sip())
        p.wait_log(r"^QEL2: AVI: record started$", start=start)
        p.wait_log(r'^QEL2: Save snapshot to "', start=start)

        # Both lock buttons of panel 2.
        for lock, where in ((1, PANEL2_LOCK1), (2, PANEL2_LOCK2)):
            self.desktop.click(p.main_window(), *where)
            p.wait_log(rf"^QEL2: LOCK{lock}: try to unlock\. IP:127\.0\.0\.1$", start=start)
            self.assertTrue(wait_for(lambda: self.entrance.requests(f"/cgi-bin/remctrl.sh?id=relay{lock}") == 1,
                                     5), self.entrance.state()["requests"])

        self.assertTrue(self.entrance.control("/sim/hangup")["hung_up"])
        stopped = p.wait_log(r"^QEL2: AVI: record stopped with \d+ snapshots$", start=start)
        p.wait_log(r"^AVICompressor: stop thread$", 30, start=stopped)

        # The settings, saved unchanged.
        ini = os.path.join(p.data, "QELPanel.ini")
        before = os.stat(ini).st_mtime_ns
        dialog = open_settings(self, p)
        self.assertIsNotNone(dialog, "the settings dialog did not open")
        self.desktop.click(dialog, *SAVE_BUTTON)
        self.assertIsNotNone(wait_for(lambda: not self.desktop.windows(settings_title()), 5))
        self.assertNotEqual(os.stat(ini).st_mtime_ns, before)

        # The close hot spot: the window goes at once, the program ends.
        self.desktop.click(p.main_window(), *CLOSE_HOT_SPOT)
        self.assertCleanExit(p, sig=None)

        lags, summary = read_lags(probe, since)
        self.assertIsNotNone(summary, "the probe wrote no summary")
        worst = max((lag for lag, _ in lags), default=0)
        late = sum(lag for lag, _ in lags if lag >= 50)
        print(f"\nworst lag {worst} ms, lags of 50 ms or more totalling {late} ms; {summary}")
        if tracer:
            tracer.wait(10)
            waits = gui_waits(trace)
            long = [w for w in waits if w[0] >= LONGEST_WAIT_S]
            print(f"main thread: {len(waits)} sleeps and waits totalling {sum(w[0] for w in waits):.3f} s, "
                  f"{len(long)} of 50 ms or more totalling {sum(w[0] for w in long):.3f} s")
            for seconds, line in sorted(long, reverse=True)[:10]:
                print(f"  {seconds:.3f} s {line[:120]}")
            self.assertEqual(long, [])
        self.assertLess(worst, WORST_LAG_MS, f"the event loop was held: {sorted(lags, reverse=True)[:10]}")


class SlowName(ProgramCase):
    """A station given by a name whose lookup never gets an answer: the program runs in a mount namespace of
    its own where /etc/resolv.conf names a server on loopback that reads queries and never answers (each
    try waits 30 s), and /etc/hosts does not know the name."""

    NAME = "gate.example.lan"

    def setUp(self):
        super().setUp()
        self.dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.dns.bind(("127.0.0.1", 53))
        self.addCleanup(self.dns.close)
        self.queries = 0
        self.reader = threading.Thread(target=self.swallow, daemon=True)
        self.reader.start()

    def swallow(self):
        while True:
            try:
                self.dns.recvfrom(4096)
            except OSError:
                return
            self.queries += 1

    def test_window_stays_responsive_and_closes_during_the_lookup(self):
        resolv = os.path.join(self.root, "resolv.conf")
        hosts = os.path.join(self.root, "hosts")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n")
        wrap = ["unshare", "-m", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && mount --bind "$1" /etc/hosts && shift && exec "$@"',
                resolv, hosts]
        probe = os.path.join(self.root, "lag.txt")
        gate = self.station("Gate")
        settings = settings_text([gate]).replace("RemoteDoorPhoneIP1=127.0.0.1", f"RemoteDoorPhoneIP1={self.NAME}")
        p = self.start(settings, wrap=wrap, extra_env={"QELPANEL_LAG_PROBE": probe})
        since = int(time.monotonic() * 1000)
        p.wait_ready()
        # The reachability check gives up on the name within its limits (a lookup of 1 s when the probe
        # opens, one of the echo's 2 s, the retries' 2 s), long before the server's 30 s.
        t0 = time.monotonic()
        p.wait_log(rf"^QEL1: PING: ERROR the address of {re.escape(self.NAME)} was not found$", 15)
        self.assertGreater(self.queries, 0, "the name was never looked up")
        # Closed while the lookup still waits for its answer.
        closed = time.monotonic()
        self.desktop.click(p.main_window(), *CLOSE_HOT_SPOT_ONE_WINDOW)
        seconds = self.assertCleanExit(p, sig=None)
        self.assertLess(time.monotonic() - closed, 5.0)
        self.assertLess(time.monotonic() - t0, 30, "the close waited for the lookup")
        lags, summary = read_lags(probe, since)
        worst = max((lag for lag, _ in lags), default=0)
        print(f"\nworst lag {worst} ms; exit took {seconds:.1f} s; {summary}")
        self.assertLess(worst, WORST_LAG_MS, f"the event loop was held: {sorted(lags, reverse=True)[:10]}")
        self.assertEqual(gate.requests("/events.txt"), 0)


if __name__ == "__main__":
    unittest.main()
