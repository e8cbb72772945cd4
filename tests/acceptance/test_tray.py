# SPDX-License-Identifier: GPL-3.0-or-later
"""Hiding the window and bringing it back, on a desktop with a notification area and on one without: the
window comes back the way that desktop brings windows back, and so does the video."""

import re
import unittest

from harness import ProgramCase, run, settings_text, wait_for

MINIMIZE_HOT_SPOT = (884, 12)


class HideAndRestore(ProgramCase):
    def start_two_stations(self):
        self.gate = self.station("Gate")
        self.second = self.station("Second")
        p = self.start(settings_text([self.gate, self.second]))
        p.wait_ready()
        self.assertTrue(self.video_flows(), "video did not start")
        return p

    def video_flows(self, timeout=15):
        """Both stations stream to the program and their picture counts go up."""
        def streaming():
            return all(st.state()["video"]["streaming"] >= 1 for st in (self.gate, self.second))
        if not wait_for(streaming, timeout, 0.2):
            return False
        before = [st.state()["video"]["parts_sent"] for st in (self.gate, self.second)]
        return bool(wait_for(lambda: all(st.state()["video"]["parts_sent"] > b
                                         for st, b in zip((self.gate, self.second), before)), timeout, 0.1))

    def video_story(self, p, start):
        """Why video did not come back: what the stations and the program's log say since `start`."""
        stations = [st.state()["video"] for st in (self.gate, self.second)]
        lines = [m for m in p.log()[start:] if "VIDEO" in m or "MJPEG" in m or "Application" in m]
        return f"video did not come back; stations: {stations}; log since the restore: {lines[-30:]}"

    def video_stopped(self, timeout=10):
        return wait_for(lambda: all(st.state()["video"]["connections"] == 0 for st in (self.gate, self.second)),
                        timeout, 0.2)

    def minimise(self, p):
        start = len(p.log())
        self.desktop.click(p.main_window(), *MINIMIZE_HOT_SPOT)
        p.wait_log(r"^Minimize Application$", start=start)
        self.assertTrue(self.video_stopped(), "video still streams while hidden")


class WithTray(HideAndRestore):
    wm = "tray"

    def tray_icon(self):
        """The program's icon in the notification area: its small window, embedded in the tray panel at
        the screen's bottom edge."""
        tree = run(["xwininfo", "-root", "-tree"], self.desktop.env).stdout
        for m in re.finditer(r'(0x[0-9a-f]+) "QELPanel": \(.*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)', tree):
            window, width, height, y = int(m.group(1), 16), int(m.group(2)), int(m.group(3)), int(m.group(5))
            if 16 <= width <= 64 and 16 <= height <= 64 and y > 900 and self.desktop.map_state(window) == "IsViewable":
                return window
        return None

    def test_hide_to_tray_and_restore_by_the_icon(self):
        p = self.start_two_stations()
        window = p.main_window()
        self.minimise(p)
        self.assertIsNotNone(wait_for(lambda: self.desktop.map_state(window) != "IsViewable", 5),
                             "the window did not hide")
        icon = wait_for(self.tray_icon, 10)
        self.assertIsNotNone(icon, "no tray icon")
        start = len(p.log())
        self.desktop.click(icon, 10, 10)
        p.wait_log(r"^Restore Application$", start=start)
        self.assertTrue(wait_for(lambda: self.desktop.map_state(window) == "IsViewable", 5))
        self.assertTrue(self.video_flows(), self.video_story(p, start))
        self.assertIsNone(wait_for(self.tray_icon, 1), "tray icon still shown")
        self.assertCleanExit(p)


class WithoutTray(HideAndRestore):
    wm = "openbox"

    def test_minimise_and_restore_from_the_task_bar(self):
        p = self.start_two_stations()
        window = p.main_window()
        self.minimise(p)
        self.assertIsNotNone(wait_for(lambda: self.desktop.map_state(window) != "IsViewable", 15),
                             "the window did not minimise: " +
                             str([m for m in p.log() if "Application" in m or "tray" in m]))
        # What a task bar does when its button is clicked.
        start = len(p.log())
        self.desktop.xdotool("windowactivate", window, check=False)
        p.wait_log(r"^Restore Application$", start=start)
        self.assertTrue(wait_for(lambda: self.desktop.map_state(window) == "IsViewable", 5))
        self.assertTrue(self.video_flows(), self.video_story(p, start))
        # And a second round works the same.
        self.minimise(p)
        start = len(p.log())
        self.desktop.xdotool("windowactivate", window, check=False)
        p.wait_log(r"^Restore Application$", start=start)
        self.assertTrue(self.video_flows(), "second time: " + self.video_story(p, start))
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
