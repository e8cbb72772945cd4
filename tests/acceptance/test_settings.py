# SPDX-License-Identifier: GPL-3.0-or-later
"""The settings dialog and the program agree: what is saved is what the program uses, a settings file
that cannot be written is reported and left whole, and the stations enabled at start are the ones the
dialog shows."""

import os
import re
import subprocess
import time
import unittest

from harness import BIN, ProgramCase, settings_text, settings_title, wait_for
from test_close import open_settings

# Places in the settings dialog (client coordinates).
IP2_FIELD = (90, 83)
SAVE_BUTTON = (291, 483)
CANCEL_BUTTON = (427, 483)
START_AT_LOGIN = (18, 511)


class SettingsDialog(ProgramCase):
    def type_into(self, dialog, field, text):
        self.desktop.xdotool("windowactivate", "--sync", dialog, check=False)
        self.desktop.click(dialog, *field)
        self.desktop.xdotool("key", "ctrl+a")
        self.desktop.xdotool("type", "--delay", "30", text)

    def save_station2_address(self, program, address):
        """Opens the settings dialog, types the address into station 2's field and presses Save; returns
        the dialog and the log's length before the press."""
        dialog = open_settings(self, program)
        self.assertIsNotNone(dialog, "the settings dialog did not open")
        self.type_into(dialog, IP2_FIELD, address)
        start = len(program.log())
        self.desktop.click(dialog, *SAVE_BUTTON)
        return dialog, start

    def ini(self, program):
        with open(os.path.join(program.data, "QELPanel.ini"), "rb") as f:
            return f.read()

    def test_saved_station_address_is_followed_at_once(self):
        gate = self.station("Gate")
        old = self.station("Old")
        # The new station listens on another loopback address, same port.
        new = self.station("New", address="127.0.0.7", port=old.port)
        p = self.start(settings_text([gate, old]))
        p.wait_ready()
        self.assertTrue(wait_for(lambda: old.state()["video"]["streaming"] >= 1, 15))
        self.assertEqual(new.requests("/events.txt"), 0)

        dialog, start = self.save_station2_address(p, "127.0.0.7")
        p.wait_log(r"^QEL2: IP Changed to:127\.0\.0\.7$", start=start)
        self.assertIsNotNone(wait_for(lambda: not self.desktop.windows(settings_title()), 5))
        self.assertIn(b"RemoteDoorPhoneIP2=127.0.0.7", self.ini(p))
        self.assertTrue(wait_for(lambda: new.requests("/events.txt") >= 1 and new.requests("/video.mjpg") >= 1,
                                 15), new.state()["requests"])
        self.assertTrue(wait_for(lambda: old.state()["video"]["connections"] == 0, 10))
        self.assertCleanExit(p)

    def test_settings_file_that_cannot_be_written_is_reported_and_kept_whole(self):
        gate = self.station("Gate")
        second = self.station("Second")
        settings = settings_text([gate, second])
        ini = os.path.join(self.root, "data", "QELPanel.ini")
        # The program runs in a mount namespace of its own where its settings file is mounted read-only.
        wrap = ["unshare", "-m", "sh", "-c",
                'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', ini]
        p = self.start(settings, wrap=wrap)
        p.wait_ready()
        before = self.ini(p)
        dialog, start = self.save_station2_address(p, "127.0.0.9")
        p.wait_log(r'^ERROR save settings to ".*/QELPanel\.ini"$', start=start)
        box = wait_for(lambda: self.desktop.windows("^Error$"), 5)
        self.assertTrue(box, "the operator was not told")
        self.assertEqual(self.ini(p), before)
        self.assertEqual([f for f in os.listdir(p.data) if "QELPanel.ini" in f], ["QELPanel.ini"])
        # The dialog is still open with what was typed; the operator closes the message and cancels.
        self.desktop.xdotool("windowactivate", "--sync", box[0], check=False)
        self.desktop.xdotool("key", "Return")
        self.assertIsNotNone(wait_for(lambda: not self.desktop.windows("^Error$"), 5))
        self.assertTrue(self.desktop.windows(settings_title()))
        self.desktop.click(dialog, *CANCEL_BUTTON)
        self.assertIsNotNone(wait_for(lambda: not self.desktop.windows(settings_title()), 5))
        self.assertEqual(p.count_log(r"IP Changed to:127\.0\.0\.9"), 0)
        self.assertCleanExit(p)

    def test_stations_enabled_at_start_follow_the_dialogs_chain(self):
        # Station 3 on while station 2 is off: the dialog cannot show that, so station 3 is off too.
        stations = [self.station(n) for n in ("Gate", "Two", "Three")]
        p = self.start(settings_text(stations, {"CheckBox2": "0", "CheckBox3": "1"}))
        p.wait_ready()
        self.assertEqual(p.count_log(r"^DESIGN: set 1 window$"), 2)
        self.assertEqual(p.count_log(r"^DESIGN: set [24] windows$"), 0)
        self.assertTrue(wait_for(lambda: stations[0].requests("/video.mjpg") >= 1, 15))
        time.sleep(3)
        self.assertEqual(stations[2].requests("/events.txt"), 0)
        self.assertEqual(stations[2].requests("/video.mjpg"), 0)
        # Saving unchanged settings writes what the dialog shows: station 3 off.
        dialog = open_settings_one_window(self, p)
        self.desktop.click(dialog, *SAVE_BUTTON)
        self.assertIsNotNone(wait_for(lambda: b"CheckBox3=0" in self.ini(p), 5), self.ini(p))
        self.assertCleanExit(p)


class StartAtLogin(ProgramCase):
    def ini(self, program):
        with open(os.path.join(program.data, "QELPanel.ini"), "rb") as f:
            return f.read()

    def test_start_at_login_writes_and_removes_the_autostart_entry(self):
        gate = self.station("Gate")
        config = os.path.join(self.root, "config")
        entry = os.path.join(config, "autostart", "qelpanel.desktop")
        p = self.start(settings_text([gate]), extra_env={"XDG_CONFIG_HOME": config})
        p.wait_ready()
        for on in (True, False):
            dialog = open_settings_one_window(self, p)
            self.desktop.xdotool("windowactivate", "--sync", dialog, check=False)
            self.desktop.click(dialog, *START_AT_LOGIN)
            start = len(p.log())
            self.desktop.click(dialog, *SAVE_BUTTON)
            p.wait_log(r"^Autostart entry (written|removed): " + re.escape(entry) + "$", start=start)
            self.assertIsNotNone(wait_for(lambda: not self.desktop.windows(settings_title()), 5))
            self.assertIn(b"StartAtLogin=" + (b"1" if on else b"0"), self.ini(p))
            self.assertEqual(os.path.exists(entry), on)
            if on:
                with open(entry) as f:
                    text = f.read()
                exec_line = [line for line in text.splitlines() if line.startswith("Exec=")]
                self.assertEqual(exec_line, [f"Exec={os.path.realpath(os.path.join(BIN, 'qelpanel'))} --hidden"])
                check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
                self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        self.assertCleanExit(p)


def open_settings_one_window(case, program):
    # In the one-window layout the settings hot spot sits at x 386 .. 413.
    dialog = open_settings(case, program, hot_spot=(398, 12))
    if dialog is None:
        case.fail("the settings dialog did not open")
    return dialog


if __name__ == "__main__":
    unittest.main()
