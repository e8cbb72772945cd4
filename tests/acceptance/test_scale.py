# SPDX-License-Identifier: GPL-3.0-or-later
"""Sharp on a screen of twice the density: at QT_SCALE_FACTOR=2 the title bar's and the panel's buttons show the
skin generator's 2x pictures pixel for pixel (not the 1x pictures enlarged), and the hot spots and buttons
still work at their doubled places."""

import os
import subprocess
import unittest

from harness import BIN, ProgramCase, run, settings_text, wait_for

SKIN = os.path.join(BIN, "skin")
# Logical places in the one-window layout: the title bar's button picture and panel 1's lock 1 button
# (panel at (-1, 26), its bar at y 289 of the panel, the button at (262, 20) of the bar).
TITLE_BUTTONS = ("tlacitka", 388, 0)
LOCK1_BUTTON = ("button_zamek1_maly", 261, 26 + 289 + 20)
CLOSE_HOT_SPOT = (444, 12)


class DoubleDensity(ProgramCase):
    def grab(self, window):
        path = os.path.join(self.root, "window.png")
        r = run(["import", "-window", str(window), path], self.desktop.env, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return path

    def differing_pixels(self, shot, picture, x, y):
        """How many of the picture's opaque pixels differ (by more than 1 %) from the window's at device place
        (x, y); its transparent and edge pixels show what lies below and are left out. Also the opaque count."""
        size = run(["identify", "-format", "%wx%h", picture]).stdout.strip()
        crop = os.path.join(self.root, "crop.png")
        self.assertEqual(run(["convert", shot, "-crop", f"{size}+{x}+{y}", "+repage", "-alpha", "off", crop]).returncode,
                         0)
        mask = ["(", picture, "-alpha", "extract", "-threshold", "99.9%", ")"]
        opaque = run(["convert", *mask, "-format", "%[fx:round(mean*w*h)]", "info:"]).stdout.strip()
        out = run(["convert", crop, "(", picture, "-alpha", "off", ")", "-compose", "difference", "-composite",
                   "-colorspace", "gray", "-threshold", "1%", *mask, "-compose", "multiply", "-composite",
                   "-format", "%[fx:round(mean*w*h)]", "info:"]).stdout.strip()
        return int(out), int(opaque)

    def test_buttons_are_the_2x_pictures_and_still_work(self):
        gate = self.station("Gate")
        p = self.start(settings_text([gate]), extra_env={"QT_SCALE_FACTOR": "2"})
        p.wait_ready()
        p.wait_log(r"^QEL1: EVENTS: lock buttons shown$", 20)
        window = p.main_window()
        self.assertEqual(self.desktop.geometry(window)[2:], (920, 750))
        shot = self.grab(window)
        for name, x, y in (TITLE_BUTTONS, LOCK1_BUTTON):
            sharp = os.path.join(SKIN, f"{name}@2x.png")
            w, h = map(int, run(["identify", "-format", "%w %h", os.path.join(SKIN, f"{name}.png")]).stdout.split())
            self.assertEqual(run(["identify", "-format", "%w %h", sharp]).stdout.split(), [str(2 * w), str(2 * h)])
            differing, opaque = self.differing_pixels(shot, sharp, 2 * x, 2 * y)
            self.assertGreater(opaque, 2000, name)
            self.assertEqual(differing, 0, name)
            # The 1x picture enlarged is not what shows: the comparison tells the two apart.
            blurred = os.path.join(self.root, f"{name}-enlarged.png")
            run(["convert", os.path.join(SKIN, f"{name}.png"), "-resize", "200%", blurred])
            self.assertGreater(self.differing_pixels(shot, blurred, 2 * x, 2 * y)[0], 100, name)

        # The lock button and the close hot spot at their doubled places.
        mark = len(p.log())
        self.desktop.click(window, 2 * (LOCK1_BUTTON[1] + 45), 2 * (LOCK1_BUTTON[2] + 20))
        p.wait_log(r"^QEL1: LOCK1: try to unlock", start=mark)
        self.assertTrue(wait_for(lambda: gate.requests("/cgi-bin/remctrl.sh?id=relay1") == 1, 5))
        self.desktop.click(window, 2 * CLOSE_HOT_SPOT[0], 2 * CLOSE_HOT_SPOT[1])
        self.assertCleanExit(p, sig=None)


if __name__ == "__main__":
    unittest.main()
