# SPDX-License-Identifier: GPL-3.0-or-later
"""A visitor's call through the built program: rung over SIP by a station's own linphonec, answered or
declined by the operator in the question box, recorded into an AVI file."""

import os
import re
import socket
import time
import unittest

from harness import ProgramCase, answer_question, ffprobe, settings_text, wait_for


def sip_port_bound():
    """Something in this network namespace listens on UDP 127.0.0.1:5060 (the program's linphonec)."""
    with open("/proc/net/udp") as f:
        return any(line.split()[1] == "0100007F:13C4" for line in f.readlines()[1:])


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.3", 0))
        return s.getsockname()[1]


# Where panel 2's buttons are in the main window (two-window layout): panel at (459, 24), its button bar
# at the panel's bottom (62 px), Lock1Button at x 262 .. 352 and y 20 .. 61 of the bar.
PANEL2_LOCK1 = (459 + 307, 24 + 351 - 62 + 40)


class CallCase(ProgramCase):
    def setUp(self):
        super().setUp()
        self.gate = self.station("Gate", args=["--sip-account", "102", "--time-before-call", "5"])
        self.entrance = self.station("Entrance", sip_port=free_udp_port(), sip_address="127.0.0.3",
                                     args=["--sip-account", "103", "--fps", "12"])

    def start_program(self, extra=None):
        p = self.start(settings_text([self.gate, self.entrance], extra))
        p.wait_ready()
        p.wait_log(r"^QEL2: MJPEG: send question GET")
        # The program's own linphonec must be up before a station dials it: it holds UDP 127.0.0.1:5060.
        wait_for(lambda: p.note_engines() or p.engines, 10)
        self.assertTrue(wait_for(sip_port_bound, 15), "the program's linphonec did not open its SIP port")
        return p

    def ring(self, program):
        """Station 2's visitor rings; returns the question box once it shows."""
        self.assertTrue(self.entrance.control("/sim/call?state=O")["dialled"])
        boxes = wait_for(program.question_windows, 15)
        self.assertTrue(boxes, "the incoming-call question did not show")
        return boxes[0]

    def answer(self, box, yes):
        answer_question(self.desktop, box, "alt+y" if yes else "alt+n")

    def sip(self):
        return self.entrance.state()["sip"]


class Answered(CallCase):
    def test_answer_open_lock_hang_up_leaves_the_calls_avi(self):
        p = self.start_program({"SaveToJPG": "1"})
        box = self.ring(p)
        self.answer(box, yes=True)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "connected", 10), self.sip())
        self.assertFalse(wait_for(lambda: not p.question_windows(), 5) is None)
        p.wait_log(r"^QEL2: AVI: record started$")

        self.desktop.click(p.main_window(), *PANEL2_LOCK1)
        p.wait_log(r"^QEL2: LOCK1: try to unlock\. IP:127\.0\.0\.1$")
        self.assertTrue(wait_for(lambda: self.entrance.requests("/cgi-bin/remctrl.sh?id=relay1") == 1, 5),
                        self.entrance.state()["requests"])
        self.assertEqual(self.entrance.state()["relay_pulses"], {"relay1": 1, "relay2": 0})

        time.sleep(3)
        self.assertTrue(self.entrance.control("/sim/hangup")["hung_up"])
        stopped = p.wait_log(r"^QEL2: AVI: record stopped with \d+ snapshots$")
        frames = int(re.search(r"with (\d+) snapshots", p.log()[stopped]).group(1))
        self.assertGreater(frames, 10)
        i = p.wait_log(r"^AVICollection available$", start=stopped)
        i = p.wait_log(r"^AVICompressor: start thread$", start=i)
        saved = p.wait_log(r"^Save AVI to .*/QELPanel/Record/Entrance_\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.AVI$",
                           start=i)
        p.wait_log(r"^AVICompressor: stop thread$", start=saved)
        path = p.log()[saved][len("Save AVI to "):]
        record = os.path.join(p.docs, "QELPanel", "Record")
        self.assertEqual(self.files(record), [os.path.basename(path)])
        # linphonec's acceptance and the station's "call in progress" announce the one call: one snapshot,
        # one recording, whose pictures are kept from the first announcement on.
        self.assertEqual(p.count_log(r"^QEL2: AVI: record started$"), 1)
        self.assertEqual(p.count_log(r'^QEL2: Save snapshot to "'), 1)

        info = ffprobe(path)
        self.assertEqual((info["codec_name"], info["pix_fmt"], info["width"], info["height"]),
                         ("rawvideo", "bgr24", 320, 240))
        self.assertEqual(info["r_frame_rate"], "6/1")
        self.assertEqual(int(info["nb_read_frames"]), frames)
        self.assertGreater(os.path.getsize(path), frames * 230400)
        self.assertCleanExit(p)


    def test_station_that_goes_away_during_the_call_leaves_the_calls_avi(self):
        # The station's network side goes in the middle of the call (its telephone keeps the call, so the
        # engine reports no end either): no end of call ever arrives on its event channel, but what was
        # recorded until its video ended is written. (A station that stops altogether ends the call on
        # SIP too, and the engine's end hands the recording over: test_evidence.)
        p = self.start_program()
        self.answer(self.ring(p), yes=True)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "connected", 10), self.sip())
        started = p.wait_log(r"^QEL2: AVI: record started$")
        time.sleep(3)
        self.entrance.control("/sim/events?mode=close")
        self.entrance.control("/sim/video?mode=close")
        stopped = p.wait_log(r"^QEL2: AVI: record stopped with \d+ snapshots$", start=started)
        self.assertTrue(any(re.search(r"^QEL2: AVI: the video ended during the recording$", m)
                            for m in p.log()[started:stopped]), "the recording was not handed over at the video's end")
        frames = int(re.search(r"with (\d+) snapshots", p.log()[stopped]).group(1))
        self.assertGreater(frames, 10)
        saved = p.wait_log(r"^Save AVI to .*/QELPanel/Record/Entrance_.*\.AVI$", start=stopped)
        p.wait_log(r"^AVICompressor: stop thread$", start=saved)
        path = p.log()[saved][len("Save AVI to "):]
        self.assertEqual(int(ffprobe(path)["nb_read_frames"]), frames)
        self.assertTrue(self.entrance.control("/sim/hangup")["hung_up"])
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "idle", 10), self.sip())
        self.assertCleanExit(p)


class NotAnswered(CallCase):
    def test_declined_call_ends_at_the_station_and_records_nothing(self):
        p = self.start_program()
        box = self.ring(p)
        self.answer(box, yes=False)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "idle", 10), self.sip())
        self.assertEqual(self.sip()["connected_calls"], 0)
        self.assertIsNotNone(wait_for(lambda: not p.question_windows(), 5), "question still open")
        self.assertEqual(p.count_log(r"AVI: record started"), 0)
        self.assertCleanExit(p)

    def test_question_closes_when_the_visitor_gives_up(self):
        p = self.start_program()
        self.ring(p)
        time.sleep(1)
        self.assertTrue(self.entrance.control("/sim/hangup")["hung_up"])
        t0 = time.monotonic()
        self.assertIsNotNone(wait_for(lambda: not p.question_windows(), 5), "the question outlived its call")
        self.assertLess(time.monotonic() - t0, 2)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "idle", 5), self.sip())
        self.assertEqual(self.sip()["connected_calls"], 0)
        self.assertEqual(p.count_log(r"AVI: record started"), 0)
        self.assertCleanExit(p)

    def test_unanswered_question_closes_by_itself(self):
        # Panel 1's station asks for TIME_BEFORE_CALL 5 s: the question waits 5 + 10 s, then closes as "No".
        started = time.monotonic()
        p = self.start_program()
        # The program takes panel 1's ring time over every 10 s after its start.
        time.sleep(max(0.0, 11 - (time.monotonic() - started)))
        t0 = time.monotonic()
        self.ring(p)
        self.assertIsNotNone(wait_for(lambda: not p.question_windows(), 40), "question never closed")
        self.assertTrue(14 < time.monotonic() - t0 < 20, time.monotonic() - t0)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "idle", 10), self.sip())
        self.assertEqual(self.sip()["connected_calls"], 0)
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
