# SPDX-License-Identifier: GPL-3.0-or-later
"""A door station whose video comes from an RTSP H.264 camera (the simulated station for events and calls,
GStreamer's RTSP server for its video): a call's recording is the camera's stream as sent, in Matroska,
written during the call; it is the recording of the call's history row with its SHA-256, and the history
window plays it."""

import json
import os
import re
import subprocess
import time
import unittest

from harness import free_port, run, settings_text, wait_for
import test_cameras as cameras  # the module, not its cases: importing a case class would run it here
import test_history as history

SIZE = (640, 480)
RATE = 10
# A key frame every 3 pictures: the recording starts at the first one after the call's start.
KEYINT = 3
CALL_SECONDS = 8


def probe(path):
    r = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=codec_name,width,height,nb_read_frames:format=duration,start_time", "-of", "json", path],
            timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"ffprobe cannot read {path}: {r.stderr}")
    data = json.loads(r.stdout)
    return data["streams"][0], data["format"]


def black_pixels(rgb):
    """The near-black pixels of a raw RGB picture, one byte (0 or 1) each, as one integer."""
    dark = bytes(1 if v < 24 else 0 for v in range(256))
    r, g, b = (int.from_bytes(rgb[i::3].translate(dark), "big") for i in range(3))
    return r & g & b


class RtspStationRecording(history.HistoryCase):
    def start_rtsp(self):
        port = free_port()
        log = open(os.path.join(self.root, "rtsp.log"), "w+b")
        proc = subprocess.Popen([cameras.SYSTEM_PYTHON, "-B", os.path.join(cameras.HERE, "rtsp_server.py"),
                                 str(port), f"{SIZE[0]}x{SIZE[1]}", str(RATE), str(KEYINT)],
                                stdout=subprocess.PIPE, stderr=log, cwd=self.root)
        self.addCleanup(cameras.Cameras.end_server, proc, log)
        self.assertIn(b"ready", proc.stdout.readline(), "the RTSP server did not start")
        return f"rtsp://127.0.0.1:{port}/cam"

    def wait_time_of(self, p, pattern, start, timeout=20):
        """Waits for a log line and returns (its index, when the test saw it)."""
        rx = re.compile(pattern)

        def find():
            for i, m in enumerate(p.log()[start:], start):
                if rx.search(m):
                    return i + 1
            return None

        found = wait_for(find, timeout, 0.02)
        self.assertTrue(found, f"no log line /{pattern}/")
        return found - 1, time.monotonic()

    def history_picture(self, window):
        """The raw RGB bytes of the history window as the screen shows it."""
        r = subprocess.run(["import", "-display", self.desktop.display, "-window", str(window), "-depth", "8",
                            "rgb:-"], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def desktop_pixels(self, window):
        _, _, width, height = self.desktop.geometry(window)
        return width * height

    def test_a_call_is_recorded_as_sent_attached_to_its_row_and_played(self):
        url = self.start_rtsp()
        started = time.monotonic()
        p = self.start(settings_text([self.door], {"VideoSource1": url, "WorkstationName": "Desk A",
                                                   "RecordFormat": "1"}))
        p.wait_ready()
        shown = history.log_line(p, p.wait_log(r"^QEL1: VIDEO: pictures from .* \(h264 \d+ x \d+\)$", 30))
        self.assertTrue(shown.endswith(f"(h264 {SIZE[0]} x {SIZE[1]})"), shown)
        wait_for(lambda: p.note_engines() or p.engines, 10)
        # The program takes panel 1's ring time over every 10 s after its start.
        time.sleep(max(2.0, 11 - (time.monotonic() - started)))

        mark = len(p.log())
        self.answer(self.ring(p), yes=True)
        _, began = self.wait_time_of(p, r"^QEL1: AVI: record started$", mark)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "connected", 10), self.sip())
        # Written during the call: the file is on the disk and growing before the call ends.
        writing = history.log_line(p, p.wait_log(r"^VIDEO: recording the call as sent to ", start=mark))
        path = writing.split(" to ", 1)[1]
        self.assertRegex(os.path.basename(path), r"^.+_\d{4}-\d\d-\d\d \d\d-\d\d-\d\d(_\d+)?\.mkv$")
        self.assertTrue(wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 20000, 10), path)
        time.sleep(max(0.0, CALL_SECONDS - (time.monotonic() - began)))
        self.assertTrue(self.door.control("/sim/hangup")["hung_up"])
        _, ended = self.wait_time_of(p, r"^QEL1: AVI: record stopped with \d+ snapshots$", mark)
        call = ended - began
        saved = history.log_line(p, p.wait_log(r"^Save MKV to ", start=mark, timeout=20))[len("Save MKV to "):]
        self.assertEqual(saved, path)
        self.history_line(p, "incoming_call", "answered", mark)

        # The camera's H.264 as sent, at its size, as long as the call (it starts at the first key frame).
        stream, container = probe(path)
        self.assertEqual((stream["codec_name"], stream["width"], stream["height"]), ("h264", *SIZE))
        self.assertLess(abs(float(container["start_time"])), 0.05, container)
        duration = float(container["duration"])
        self.assertLess(abs(duration - call), 0.1 * call, (duration, call))
        self.assertGreaterEqual(int(stream["nb_read_frames"]), int(0.9 * call * RATE), stream)

        # The call's row: this recording, with the hash of what is on the disk.
        rows = wait_for(lambda: [r for r in history.export(p) if r["recording"]] or None, 10)
        self.assertEqual([(r["event"], r["outcome"], r["recording"]) for r in rows],
                         [("incoming_call", "answered", path)])
        self.assertEqual(history.kept_recording_hashes(p), [(path, history.sha256_of(path))])

        # The history window plays it: the pictures it shows move.
        mark = len(p.log())
        window = p.open_history()
        listed = history.log_line(p, p.wait_log(r"^HISTORY: window lists 1 rows: incoming_call/answered", start=mark))
        x, y = map(int, re.search(r"first row at (\d+),(\d+),", listed).groups())
        self.desktop.xdotool("mousemove", "--window", window, x, y, "click", "--repeat", "2", "--delay", "60", "1")
        playing = history.log_line(p, p.wait_log(r'^HISTORY: playing "', start=mark))
        self.assertIn(path, playing)
        frames, ms = re.search(r": (\d+) frames, ([\d.]+) ms each, h264$", playing).groups()
        self.assertEqual(int(frames), int(stream["nb_read_frames"]))
        self.assertAlmostEqual(float(ms), 1000 / RATE, delta=10)
        # The test picture is a ball on black; nothing else in the window is black. The black part of the
        # window covers much of it and changes as the ball moves.
        first = black_pixels(self.history_picture(window))
        self.assertGreater(first.bit_count(), 0.1 * self.desktop_pixels(window), "no picture shown")
        self.assertTrue(wait_for(lambda: black_pixels(self.history_picture(window)) != first, 5, 0.3),
                        "the picture does not move")
        played = history.log_line(p, p.wait_log(r'^HISTORY: played "', start=mark, timeout=60))
        drawn = int(re.search(r": (\d+) frames drawn in ", played).group(1))
        self.assertGreaterEqual(drawn, int(frames) * 0.9, played)
        self.assertEqual(p.count_log(r"^HISTORY: ERROR"), 0)
        self.assertCleanExit(p)

    def test_the_classic_format_setting_records_a_camera_as_sent_too(self):
        """RecordFormat=0 keeps 100 pictures of an MJPEG stream in memory; a camera's H.264 has no such
        pictures, so its call is written as sent all the same. The call comes through the station's event
        channel alone."""
        url = self.start_rtsp()
        p = self.start(settings_text([self.door], {"VideoSource1": url, "RecordFormat": "0"}))
        p.wait_ready()
        p.wait_log(r"^QEL1: VIDEO: pictures from .* \(h264 \d+ x \d+\)$", 30)
        p.wait_log(r"^QEL1: EVENTS: lock buttons shown$", 20)
        mark = len(p.log())
        self.door.control("/sim/call?state=I")
        _, began = self.wait_time_of(p, r"^QEL1: AVI: record started$", mark)
        p.wait_log(r"^VIDEO: recording the call as sent to ", start=mark)
        time.sleep(max(0.0, 4 - (time.monotonic() - began)))
        self.door.control("/sim/call?state=")
        _, ended = self.wait_time_of(p, r"^QEL1: AVI: record stopped with \d+ snapshots$", mark)
        path = history.log_line(p, p.wait_log(r"^Save MKV to ", start=mark, timeout=20))[len("Save MKV to "):]
        stream, container = probe(path)
        self.assertEqual((stream["codec_name"], stream["width"], stream["height"]), ("h264", *SIZE))
        call = ended - began
        self.assertLess(abs(float(container["duration"]) - call), 0.1 * call + 0.2, (container, call))
        self.assertEqual(p.count_log(r"^Save AVI to "), 0)
        self.assertCleanExit(p)

    def test_a_program_killed_during_a_call_leaves_a_recording_that_plays(self):
        url = self.start_rtsp()
        p = self.start(settings_text([self.door], {"VideoSource1": url, "RecordFormat": "1"}))
        p.wait_ready()
        p.wait_log(r"^QEL1: VIDEO: pictures from .* \(h264 \d+ x \d+\)$", 30)
        p.wait_log(r"^QEL1: EVENTS: lock buttons shown$", 20)
        mark = len(p.log())
        self.door.control("/sim/call?state=I")
        writing = history.log_line(p, p.wait_log(r"^VIDEO: recording the call as sent to ", start=mark))
        began = time.monotonic()
        path = writing.split(" to ", 1)[1]
        time.sleep(4)
        p.kill()
        recorded = time.monotonic() - began
        # Everything up to the last cluster (at most a second old) plays.
        stream, _ = probe(path)
        self.assertEqual((stream["codec_name"], stream["width"], stream["height"]), ("h264", *SIZE))
        self.assertGreaterEqual(int(stream["nb_read_frames"]), int((recorded - 1.5) * RATE), (stream, recorded))


if __name__ == "__main__":
    unittest.main()
