# SPDX-License-Identifier: GPL-3.0-or-later
"""The frameless window is dragged by its title bar and the window's own surface, not by what lies on it."""

import time
import unittest

from harness import ProgramCase, settings_text, wait_for


class Drag(ProgramCase):
    def drag(self, window, x, y, dx, dy):
        """Presses the left button at (x, y) of the window, moves the pointer by (dx, dy) on the screen in
        five steps and releases, at a hand's pace (a press held half a second, a move over half a second);
        returns the window's move."""
        before = self.desktop.geometry(window)[:2]
        x, y = before[0] + x, before[1] + y
        self.desktop.xdotool("mousemove", x, y)
        self.desktop.xdotool("mousedown", "1")
        time.sleep(0.5)
        for step in range(1, 6):
            time.sleep(0.1)
            self.desktop.xdotool("mousemove", x + dx * step // 5, y + dy * step // 5)
        self.desktop.xdotool("mouseup", "1")
        after = wait_for(lambda: self.desktop.geometry(window)[:2] != before and
                         self.desktop.geometry(window)[:2], 1.5) or before
        return after[0] - before[0], after[1] - before[1]

    def test_title_bar_drags_the_window_and_a_panel_picture_does_not(self):
        gate = self.station("Gate")
        second = self.station("Second")
        p = self.start(settings_text([gate, second]))
        p.wait_ready()
        window = p.main_window()
        cases = [
            # (where, press point, moves)
            ("panel 1's camera picture", (200, 150), False),
            ("panel 2's camera picture", (700, 150), False),
            ("panel 1's button bar", (30, 340), False),
            ("the title bar", (600, 12), True),
            ("the SIP mode label", (240, 10), True),
        ]
        for where, (x, y), moves in cases:
            with self.subTest(where=where):
                since = int(time.monotonic() * 1000)
                moved = self.drag(window, x, y, 120, 80)
                self.assertEqual(moved, (120, 80) if moves else (0, 0),
                                 f"lags of the program's event loop: {p.lags_since(since)}")
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
