# SPDX-License-Identifier: GPL-3.0-or-later
"""Closing the program in every state an operator can leave it in: it ends with status 0 within 5 s,
leaves no linphonec behind and no partial file."""

import os
import signal
import socket
import subprocess
import sys
import time
import unittest

import x11
from harness import ProgramCase, ffprobe, settings_text, settings_title, wait_for
from test_calls import CallCase

# The close hot spot of the title bar in the two- and four-window layouts (x 898 .. 919, y 1 .. 26).
CLOSE_HOT_SPOT = (908, 12)
SETTINGS_HOT_SPOT = (860, 12)
# The settings dialog's "Send LOG file" button (dialog coordinates).
SEND_LOG_BUTTON = (153, 483)


def close_request(case, program, how):
    """Asks the program to close: by a signal, by the title bar's close, or by the desktop's close request
    to the main window (what a task bar or window manager sends)."""
    if how in (signal.SIGTERM, signal.SIGINT):
        program.proc.send_signal(how)
    elif how == "hot spot":
        case.desktop.click(program.main_window(), *CLOSE_HOT_SPOT)
    elif how == "desktop":
        x11.close_window(case.desktop.display, program.main_window())
    else:
        raise ValueError(how)


class CloseCase(ProgramCase):
    def close_and_forget(self, program, how):
        """Asks the program to close, checks the clean end, and clears its log for the next round."""
        close_request(self, program, how)
        self.assertCleanExit(program, sig=None)
        self.programs.remove(program)
        os.remove(program.log_path)


def open_settings(case, program, hot_spot=SETTINGS_HOT_SPOT):
    """Clicks the settings hot spot and returns the dialog's window (None when it did not open)."""
    case.desktop.click(program.main_window(), *hot_spot)
    dialogs = wait_for(lambda: case.desktop.windows(settings_title()), 10)
    return dialogs[0] if dialogs else None


def assert_no_partial_recordings(case, program):
    record = os.path.join(program.docs, "QELPanel", "Record")
    for name in case.files(record):
        case.assertTrue(name.endswith(".AVI"), f"unfinished file left: {name}")
        info = ffprobe(os.path.join(record, name))
        case.assertGreater(int(info["nb_read_frames"]), 0)


class Idle(CloseCase):
    def test_every_close_request_ends_the_idle_program_cleanly(self):
        gate = self.station("Gate")
        second = self.station("Second")
        for how in (signal.SIGTERM, signal.SIGINT, "hot spot", "desktop"):
            with self.subTest(how=how):
                p = self.start(settings_text([gate, second]))
                p.wait_ready()
                p.wait_log(r"^QEL1: MJPEG: send question GET")
                self.close_and_forget(p, how)


class DuringCall(CallCase):
    def test_close_while_the_question_is_open(self):
        for how in (signal.SIGTERM, "desktop"):
            with self.subTest(how=how):
                p = self.start_program()
                self.ring(p)
                time.sleep(0.5)
                close_request(self, p, how)
                self.assertCleanExit(p, sig=None)
                # The visitor's call does not stay up once the program is gone.
                self.assertTrue(wait_for(lambda: self.sip()["state"] == "idle", 35), self.sip())
                self.programs.remove(p)
                os.remove(p.log_path)

    def test_close_during_a_recording_keeps_the_recording(self):
        p = self.start_program()
        self.answer(self.ring(p), yes=True)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "connected", 10), self.sip())
        p.wait_log(r"^QEL2: AVI: record started$")
        time.sleep(3)
        p.proc.send_signal(signal.SIGTERM)
        self.assertCleanExit(p, sig=None)
        stopped = p.wait_log(r"^QEL2: AVI: record stopped with \d+ snapshots$", 1)
        saved = p.wait_log(r"^Save AVI to ", 1, start=stopped)
        self.assertLess(saved, p.log().index("*************  STOP  *******************"))
        assert_no_partial_recordings(self, p)
        self.assertEqual(len(self.files(os.path.join(p.docs, "QELPanel", "Record"))), 1)


class WithDialogs(CloseCase):
    def test_close_while_the_settings_dialog_is_open(self):
        gate = self.station("Gate")
        second = self.station("Second")
        for how in (signal.SIGTERM, signal.SIGINT, "desktop"):
            with self.subTest(how=how):
                p = self.start(settings_text([gate, second]))
                p.wait_ready()
                self.assertTrue(open_settings(self, p), "the settings dialog did not open")
                self.close_and_forget(p, how)

    def test_close_while_the_send_log_dialog_is_open_over_the_settings(self):
        gate = self.station("Gate")
        second = self.station("Second")
        for how in (signal.SIGTERM, "desktop"):
            with self.subTest(how=how):
                p = self.start(settings_text([gate, second]))
                p.wait_ready()
                dialog = open_settings(self, p)
                self.assertIsNotNone(dialog, "the settings dialog did not open")
                self.desktop.click(dialog, *SEND_LOG_BUTTON)
                self.assertTrue(wait_for(lambda: self.desktop.windows("^Send log file$"), 10),
                                "the send-log dialog did not open")
                self.close_and_forget(p, how)

    def test_close_while_the_port_conflict_message_is_open(self):
        gate = self.station("Gate")
        # Another program holds the SIP port: 5 s after start the program names it in an error box.
        holder = subprocess.Popen([sys.executable, "-c",
                                   "import socket,time;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
                                   "s.bind(('127.0.0.1',5060));print('bound',flush=True);time.sleep(120)"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "bound")
            for how in (signal.SIGTERM, "desktop"):
                with self.subTest(how=how):
                    p = self.start(settings_text([gate]))
                    p.wait_ready()
                    self.assertTrue(wait_for(lambda: self.desktop.windows("^Error$"), 20),
                                    "the port-conflict message did not show")
                    self.close_and_forget(p, how)
        finally:
            holder.kill()
            holder.wait()


if __name__ == "__main__":
    unittest.main()
