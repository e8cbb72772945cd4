# SPDX-License-Identifier: GPL-3.0-or-later
"""A station-picture recording (RecordFormat=1) ends at its time limit (RecordLimitMinutes): one log line,
and the file, completed at the call's end, plays up to the limit. The case mostly waits for the limit, at a
small picture size, so it runs beside other modules."""

import time
import unittest

from harness import ProgramCase, settings_text
from test_recording_format import movi_chunks, probe


class RecordingTimeLimit(ProgramCase):
    def test_a_call_longer_than_the_time_limit_is_recorded_up_to_the_limit(self):
        # A call announced by the station's event channel (no SIP engine ends it) that outlasts a limit of
        # one minute: one log line at the limit, and the file, completed at the call's end, plays the first
        # minute.
        gate = self.station("Gate", args=["--fps", "10", "--width", "320", "--height", "240"])
        p = self.start(settings_text([gate], {"RecordFormat": "1", "RecordLimitMinutes": "1"}))
        p.wait_ready()
        p.wait_log(r"^QEL1: VIDEO: Video thread state changed to:1$", timeout=20)
        start = len(p.log())
        gate.control("/sim/call?state=I")
        started = p.wait_log(r"^QEL1: AVI: record started$", start=start)
        limit = p.wait_log(r"^AVICompressor: the recording reached its time limit \(1 min\): the rest of the call "
                           r"is not recorded$", start=started, timeout=90)
        time.sleep(3)
        gate.control("/sim/call?state=")
        saved = p.wait_log(r"^Save AVI to .*/QELPanel/Record/Gate_.*\.AVI$", start=limit, timeout=30)
        path = p.log()[saved][len("Save AVI to "):]
        self.assertEqual(p.count_log(r"reached its time limit"), 1)
        info = probe(path)
        print(f"\nlimit of 1 min: ffprobe: {info}")
        self.assertEqual((info["codec_name"], info["width"], info["height"]), ("mjpeg", 320, 240))
        self.assertLess(abs(float(info["duration"]) - 60), 6)
        self.assertEqual(int(info["nb_read_frames"]), len(movi_chunks(path)))
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
