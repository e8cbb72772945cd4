# SPDX-License-Identifier: GPL-3.0-or-later
"""Station-picture recordings (RecordFormat=1) are written to disk as the pictures arrive: a call far longer
than a recording could once keep in memory (64 MiB) is recorded whole, its file and hash reach the call's
history row, and a program killed during a call leaves a file that plays."""

import hashlib
import os
import re
import time
import unittest

from harness import ProgramCase, answer_question, run, settings_text, wait_for
from test_calls import free_udp_port
from test_history import export, kept_recording_hashes, sha256_of
from test_recording_format import movi_chunks, probe

OLD_MEMORY_BUDGET = 64 * 1024 * 1024


class StreamedRecording(ProgramCase):
    def start_call(self, width, height, fps=25):
        """The program with a station that calls over SIP at the given picture size; the call is answered
        and its recording has begun. Returns the program, the station and the log index of the start."""
        entrance = self.station("Entrance", sip_port=free_udp_port(), sip_address="127.0.0.3",
                                args=["--sip-account", "103", "--fps", str(fps), "--width", str(width),
                                      "--height", str(height)])
        p = self.start(settings_text([entrance], {"RecordFormat": "1"}))
        p.wait_ready()
        p.wait_log(r"^QEL1: MJPEG: send question GET")
        wait_for(lambda: p.note_engines() or p.engines, 10)
        time.sleep(2)
        self.assertTrue(entrance.control("/sim/call?state=O")["dialled"])
        box = wait_for(p.question_windows, 15)
        self.assertTrue(box, "the incoming-call question did not show")
        answer_question(self.desktop, box[0], "alt+y")
        started = p.wait_log(r"^QEL1: AVI: record started$", timeout=15)
        return p, entrance, started

    def record_folder(self, p):
        return os.path.join(p.docs, "QELPanel", "Record")

    def test_a_call_longer_than_the_old_memory_budget_is_recorded_whole(self):
        # 3840 x 2160 pictures of about 220 KB at 25 a second: some 5.5 MB a second, so a 26-s call is far
        # beyond 64 MiB (the engines end a call without sound after 30 s).
        p, entrance, started = self.start_call(3840, 2160)
        t_started = time.monotonic()
        time.sleep(26)
        self.assertTrue(entrance.control("/sim/hangup")["hung_up"])
        stopped = p.wait_log(r"^QEL1: AVI: record stopped with \d+ snapshots$", start=started)
        span = time.monotonic() - t_started
        kept = int(re.search(r"with (\d+) snapshots", p.log()[stopped]).group(1))
        saved = p.wait_log(r"^Save AVI to .*/QELPanel/Record/Entrance_\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.AVI$",
                           start=stopped, timeout=60)
        path = p.log()[saved][len("Save AVI to "):]
        sent = entrance.control("/sim/pictures")["sha256"]
        self.assertEqual(self.files(self.record_folder(p)), [os.path.basename(path)])
        size = os.path.getsize(path)
        self.assertGreater(size, OLD_MEMORY_BUDGET)

        info = probe(path)
        print(f"\n{kept} pictures over {span:.1f} s, {size} bytes; ffprobe: {info}")
        self.assertEqual((info["codec_name"], info["width"], info["height"]), ("mjpeg", 3840, 2160))
        self.assertEqual(int(info["nb_read_frames"]), kept)
        # It covers the whole call ...
        self.assertLess(abs(float(info["duration"]) - span), 0.1 * span)
        # ... and holds the station's pictures byte for byte, in order, with at most a tenth of those the
        # station sent meanwhile left out.
        positions = [sent.index(hashlib.sha256(data).hexdigest()) for _, data in movi_chunks(path)]
        self.assertEqual(positions, sorted(set(positions)))
        self.assertGreaterEqual(len(positions), 0.9 * (positions[-1] - positions[0] + 1))
        self.assertEqual(p.count_log(r"the disk does not keep up"), 0)

        # The call's history row names the file and keeps the hash of the file as it is on disk.
        digest = sha256_of(path)
        rows = wait_for(lambda: [r for r in export(p) if r["recording"] == path] or None, 15)
        self.assertTrue(rows, "no history row with the recording")
        self.assertEqual(rows[0]["outcome"], "answered")
        self.assertIn((path, digest), wait_for(lambda: kept_recording_hashes(p) or None, 10))
        self.assertCleanExit(p)

    def test_a_killed_program_leaves_a_recording_that_plays(self):
        p, entrance, started = self.start_call(640, 480)
        t_started = time.monotonic()
        folder = self.record_folder(p)
        files = wait_for(lambda: self.files(folder, r"^Entrance_.*\.AVI$") or None, 15)
        self.assertTrue(files, "no recording file during the call")
        time.sleep(5)
        t_killed = time.monotonic()
        p.kill()
        self.assertEqual(self.files(folder), files)
        path = os.path.join(folder, files[0])
        info = probe(path)
        print(f"\nkilled after {t_killed - t_started:.1f} s of recording, {os.path.getsize(path)} bytes; "
              f"ffprobe: {info}")
        self.assertEqual((info["codec_name"], info["width"], info["height"]), ("mjpeg", 640, 480))
        # Every picture written before the kill plays (a slow reader may have skipped some of the station's
        # pictures; the last second may be missing).
        self.assertGreater(int(info["nb_read_frames"]), 0.5 * 25 * (t_killed - t_started - 2))
        decoded = run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], timeout=60)
        self.assertEqual((decoded.returncode, decoded.stderr.strip()), (0, ""))


if __name__ == "__main__":
    unittest.main()
