"""The frameless window is dragged by its title bar and the window's own surface, not by what lies on it."""

import time
import unittest

from harness import ProgramCase, settings_text, wait_for


class Drag(ProgramCase):
    def drag(self, window, x, y, dx, dy, hold):
        """Presses the left button at (x, y) of the window, holds it for `hold` seconds, moves the pointer by
        (dx, dy) on the screen and releases; returns the window's move."""
        before = self.desktop.geometry(window)[:2]
        x, y = before[0] + x, before[1] + y
        self.desktop.xdotool("mousemove", x, y)
        self.desktop.xdotool("mousedown", "1")
        # The window manager takes the pointer over once the program has asked it to move the window; a
        # program slowed down by a sanitizer or a busy machine asks later.
        time.sleep(hold)
        for step in range(1, 6):
            time.sleep(0.1)
            self.desktop.xdotool("mousemove", x + dx * step // 5, y + dy * step // 5)
        time.sleep(0.2)
        self.desktop.xdotool("mouseup", "1")
        time.sleep(0.5)
        after = wait_for(lambda: self.desktop.geometry(window)[:2] != before and
                         self.desktop.geometry(window)[:2], 1.5) or before
        return after[0] - before[0], after[1] - before[1]

    def test_title_bar_drags_the_window_and_a_panel_picture_does_not(self):
        gate = self.station("Gate")
        second = self.station("Second")
        p = self.start(settings_text([gate, second]))
        p.wait_ready()
        window = p.main_window()
        time.sleep(1)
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
                if moves:
                    # A drag whose press reached the program too late to start the move is tried again,
                    # holding the button longer; one that never moves the window fails.
                    for hold in (0.5, 1.5, 3.0):
                        moved = self.drag(window, x, y, 120, 80, hold)
                        if moved != (0, 0):
                            break
                    self.assertEqual(moved, (120, 80))
                else:
                    self.assertEqual(self.drag(window, x, y, 120, 80, hold=1.5), (0, 0))
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
