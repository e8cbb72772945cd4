# SPDX-License-Identifier: GPL-3.0-or-later
"""How the built program starts: one program per data folder (a second start raises the first and ends,
touching nothing), the data folder's files private to their owner, and --hidden into the tray."""

import os
import re
import socket
import stat
import subprocess
import time
import unittest

import test_tray  # the module, not its cases: importing a case class would run it with this module
from harness import BIN, ProgramCase, run, settings_text, wait_for
from test_calls import CallCase

ANOTHER_START = r"^Another start on this data folder: the window is brought to the front$"


def program_env(program):
    """The environment the harness gave program: a second process on its folders uses the same."""
    return dict(program.desktop.env, QELPANEL_DATA_DIR=program.data, QELPANEL_DOCUMENTS_DIR=program.docs)


def folder_state(folder, skip=()):
    """Name -> (size, mtime ns) of the files in folder, leaving out those named in skip. The engine's home
    folder is left out: the running engine saves its own configuration there whenever it likes."""
    names = [n for n in os.listdir(folder) if n not in skip and n != "linphone"]
    return {name: (os.stat(os.path.join(folder, name)).st_size, os.stat(os.path.join(folder, name)).st_mtime_ns)
            for name in names}


class SecondStart(CallCase):
    def test_a_second_start_during_a_call_raises_the_first_and_ends(self):
        p = self.start_program()
        self.answer(self.ring(p), yes=True)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "connected", 10), self.sip())
        p.note_engines()
        engines = set(p.engines)
        self.assertEqual(len(engines), 1, engines)
        window = p.main_window()
        self.desktop.xdotool("windowminimize", "--sync", window, check=False)
        self.assertTrue(wait_for(lambda: self.desktop.map_state(window) != "IsViewable", 5),
                        "the window did not go from the screen")
        # What the running program itself writes meanwhile (its log, the history) is left out.
        written_by_first = ("QELPanel.log", "QELPanelHistory.sqlite", "QELPanelHistory.sqlite-wal",
                            "QELPanelHistory.sqlite-shm")
        before = folder_state(p.data, written_by_first)

        t0 = time.monotonic()
        second = subprocess.run([os.path.join(BIN, "qelpanel")], env=program_env(p), cwd=self.root,
                                capture_output=True, text=True, timeout=20)
        self.assertLess(time.monotonic() - t0, 10)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("already running", second.stderr)

        p.wait_log(ANOTHER_START, 5)
        self.assertTrue(wait_for(lambda: self.desktop.map_state(window) == "IsViewable", 10),
                        "the first window was not brought up")
        self.assertTrue(wait_for(lambda: str(window) in self.desktop.xdotool("getactivewindow", check=False), 5),
                        "the first window is not the active one")
        self.assertEqual(p.count_log(ANOTHER_START), 1)
        self.assertEqual(folder_state(p.data, written_by_first), before)
        # The call and its engine are untouched.
        p.note_engines()
        self.assertEqual(p.engines, engines)
        self.assertEqual(sorted(p.engines_alive()), sorted(engines))
        self.assertEqual(self.sip()["state"], "connected")
        self.assertEqual(p.count_log(r"linphonec\.exe found"), 0)

        # The history export works beside the running program.
        out = os.path.join(self.root, "export.csv")
        export = run([os.path.join(BIN, "qelpanel"), "--export-history", out], program_env(p), timeout=30)
        self.assertEqual(export.returncode, 0, export.stderr)
        self.assertTrue(os.path.isfile(out))
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
        self.assertEqual(p.count_log(ANOTHER_START), 1)
        self.assertCleanExit(p)


class StaleLock(ProgramCase):
    def test_a_lock_left_by_a_crash_is_taken_over(self):
        gate = self.station("Gate")
        data = os.path.join(self.root, "data")
        os.makedirs(data)
        # A process that has ended: its pid names nobody now.
        gone = subprocess.Popen(["true"])
        gone.wait()
        with open(os.path.join(data, "QELPanel.lock"), "w") as f:
            f.write(f"{gone.pid}\nqelpanel\n{socket.gethostname()}\n")
        p = self.start(settings_text([gate]))
        p.wait_ready()
        with open(os.path.join(data, "QELPanel.lock")) as f:
            self.assertEqual(f.readline().strip(), str(p.proc.pid))
        self.assertCleanExit(p)


class PrivateFiles(ProgramCase):
    def test_the_data_folder_is_its_owners_only(self):
        old = os.umask(0o022)
        try:
            gate = self.station("Gate")
            p = self.start(settings_text([gate], {"SaveToJPG": "1"}))
        finally:
            os.umask(old)
        p.wait_ready()
        line = p.wait_line(r"^Private files: group and others lost their rights to ")
        # The harness made the folder and the settings under umask 022: both are named and tightened.
        self.assertIn(f"{p.data} (was 0755)", line)
        self.assertIn(os.path.join(p.data, "QELPanel.ini") + " (was 0644)", line)
        p.wait_log(r"^QEL1: MJPEG: send question GET")
        # The history's journal files exist while the program runs (SQLite removes them at the last close).
        journals = [os.path.join(p.data, "QELPanelHistory.sqlite" + end) for end in ("-wal", "-shm")]
        self.assertTrue(wait_for(lambda: all(os.path.exists(j) for j in journals), 10), os.listdir(p.data))
        self.assertEqual([stat.S_IMODE(os.stat(j).st_mode) for j in journals], [0o600, 0o600])
        self.assertCleanExit(p)
        self.assertEqual(stat.S_IMODE(os.stat(p.data).st_mode), 0o700)
        modes = {name: stat.S_IMODE(os.stat(os.path.join(p.data, name)).st_mode)
                 for name in os.listdir(p.data) if os.path.isfile(os.path.join(p.data, name))}
        for name in ("QELPanel.ini", "QELPanel.log", "QELPanelHistory.sqlite", "linphonec-factory.rc"):
            self.assertIn(name, modes)
        self.assertEqual({name: mode for name, mode in modes.items() if mode != 0o600}, {})
        # The engine's configuration, in its home folder inside the data folder.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(p.data, "linphone", "linphonerc")).st_mode), 0o600)

        # A second run finds nothing to tighten.
        again = self.start(None)
        again.wait_ready()
        self.assertEqual(again.count_log(r"^Private files:"), 1)
        self.assertCleanExit(again)


class HiddenWithTray(ProgramCase):
    wm = "tray"
    tray_icon = test_tray.WithTray.tray_icon

    def test_hidden_starts_in_the_tray(self):
        gate = self.station("Gate")
        p = self.start(settings_text([gate]), wrap=["sh", "-c", 'exec "$0" --hidden'])
        p.wait_log(r"^Started hidden in the system tray \(--hidden\)$")
        icon = wait_for(self.tray_icon, 15)
        self.assertIsNotNone(icon, "no tray icon")
        self.assertFalse(self.desktop.windows("^QELPanel 3.5$"), "the window is shown")
        start = len(p.log())
        self.desktop.click(icon, 10, 10)
        p.wait_log(r"^Restore Application$", start=start)
        self.assertTrue(wait_for(lambda: self.desktop.windows("^QELPanel 3.5$"), 10), "the window did not come")
        self.assertCleanExit(p)


class HiddenWithoutTray(ProgramCase):
    def test_hidden_without_a_tray_shows_the_window(self):
        gate = self.station("Gate")
        p = self.start(settings_text([gate]), wrap=["sh", "-c", 'exec "$0" --hidden'])
        p.wait_ready()
        p.wait_log(r"^--hidden: no system tray available, the window is shown$")
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
