# SPDX-License-Identifier: GPL-3.0-or-later
"""The main window from the keyboard: one station alone and all of them, the locks and the snapshot of the
station in view, the list of keys, and Tab and Space through the panel's buttons."""

import os
import re
import time
import unittest

from harness import ProgramCase, settings_text, wait_for

STATION_NAMES = ("Gate", "Entrance", "Yard", "Back")


class Keys(ProgramCase):
    def setUp(self):
        super().setUp()
        self.doors = [self.station(name) for name in STATION_NAMES]

    def start_program(self):
        p = self.start(settings_text(self.doors))
        p.wait_ready()
        for n in range(1, 5):
            p.wait_log(rf"^QEL{n}: EVENTS: lock buttons shown$", 20)
            p.wait_log(rf"^QEL{n}: VIDEO: snapshot button shown$", 20)
        self.window = p.main_window()
        self.desktop.xdotool("windowactivate", "--sync", self.window, check=False)
        return p

    def key(self, p, *keys):
        start = len(p.log())
        self.desktop.xdotool("windowactivate", "--sync", self.window, check=False)
        self.desktop.xdotool("key", *keys)
        return start

    def size(self):
        return self.desktop.geometry(self.window)[2:]

    def relays(self, door):
        return door.state()["relay_pulses"]

    def test_keys_show_stations_open_locks_and_take_snapshots(self):
        p = self.start_program()
        self.assertEqual(self.size(), (920, 725))

        # Nothing shown alone and nothing ringing: the lock keys open nothing.
        start = self.key(p, "ctrl+shift+1")
        p.wait_log(r"^KEYS: no station is shown alone or rings: lock 1 stays closed$", start=start)

        start = self.key(p, "ctrl+2")
        p.wait_log(r"^DESIGN: station 2 alone \(Entrance\)$", start=start)
        self.assertTrue(wait_for(lambda: self.size() == (460, 375), 5), self.size())
        for lock in (1, 2):
            start = self.key(p, f"ctrl+shift+{lock}")
            p.wait_log(rf"^QEL2: LOCK{lock}: try to unlock\. IP:127\.0\.0\.1$", start=start)
            self.assertTrue(wait_for(lambda: self.doors[1].requests(f"/cgi-bin/remctrl.sh?id=relay{lock}") == 1, 5),
                            self.doors[1].state()["requests"])
        self.assertEqual(self.relays(self.doors[1]), {"relay1": 1, "relay2": 1})
        for other in (0, 2, 3):
            self.assertEqual(self.relays(self.doors[other]), {"relay1": 0, "relay2": 0})

        start = self.key(p, "ctrl+s")
        i = p.wait_log(r'^QEL2: Save snapshot to "(.*)$', start=start)
        path = re.match(r'^QEL2: Save snapshot to "(.*)$', p.log()[i]).group(1)
        self.assertRegex(os.path.basename(path), r"^ Entrance _\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.JPG$")
        self.assertTrue(os.path.getsize(path) > 1000)

        start = self.key(p, "ctrl+4")
        p.wait_log(r"^DESIGN: station 4 alone \(Back\)$", start=start)
        start = self.key(p, "ctrl+shift+2")
        p.wait_log(r"^QEL4: LOCK2: try to unlock", start=start)
        self.assertTrue(wait_for(lambda: self.relays(self.doors[3])["relay2"] == 1, 5), self.doors[3].state())

        start = self.key(p, "ctrl+0")
        p.wait_log(r"^DESIGN: all stations$", start=start)
        self.assertTrue(wait_for(lambda: self.size() == (920, 725), 5), self.size())
        start = self.key(p, "ctrl+shift+1")
        p.wait_log(r"^KEYS: no station is shown alone or rings: lock 1 stays closed$", start=start)
        time.sleep(0.5)
        self.assertEqual(self.relays(self.doors[1]), {"relay1": 1, "relay2": 1})

        start = self.key(p, "F1")
        p.wait_log(r"^KEYS: the list of keys is shown$", start=start)
        self.assertTrue(wait_for(lambda: self.desktop.windows("^QELPanel keys$"), 5), "no list of keys")
        self.assertCleanExit(p)

    def test_tab_reaches_the_lock_buttons_and_space_presses_them(self):
        p = self.start_program()
        start = self.key(p, "ctrl+3")
        p.wait_log(r"^DESIGN: station 3 alone \(Yard\)$", start=start)
        # The keyboard is on panel 3's first button; its bar from the left: snapshot, call, lock 1, lock 2.
        start = self.key(p, "Tab", "Tab", "space")
        p.wait_log(r"^QEL3: LOCK1: try to unlock", start=start)
        self.assertTrue(wait_for(lambda: self.relays(self.doors[2])["relay1"] == 1, 5), self.doors[2].state())
        start = self.key(p, "Tab", "Return")
        p.wait_log(r"^QEL3: LOCK2: try to unlock", start=start)
        self.assertTrue(wait_for(lambda: self.relays(self.doors[2])["relay2"] == 1, 5), self.doors[2].state())
        for other in (0, 1, 3):
            self.assertEqual(self.relays(self.doors[other]), {"relay1": 0, "relay2": 0})
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
