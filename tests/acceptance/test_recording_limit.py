# SPDX-License-Identifier: GPL-3.0-or-later
"""A station-picture recording (RecordFormat=1) ends at its time limit (RecordLimitMinutes): one log line,
and the file, completed at the call's end, plays up to the limit. A recording switched off in the settings
during its call still ends with the call and is handed over. The cases mostly wait, at a small
picture size, so they run beside other modules."""

import os
import time
import unittest

from harness import ProgramCase, settings_text, settings_title, wait_for
from test_close import open_settings
from test_recording_format import movi_chunks, probe
from test_settings import SAVE_BUTTON

# The settings dialog's "Save call to Record dir as AVI" box (client place).
SAVE_TO_AVI_BOX = (187, 226)
# One station: the one-window layout, its settings hot spot.
ONE_WINDOW_SETTINGS = (398, 12)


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

    def test_recording_switched_off_during_a_call_still_ends_with_the_call(self):
        # The file of a recording written as it arrives is on disk from the call's start. Switching recording
        # off mid-call must not leave it growing to its limit, unfinished and never handed over (to the
        # call's history row): it is completed at the call's end like any other, and the next call is not
        # recorded.
        gate = self.station("Gate", args=["--fps", "10", "--width", "320", "--height", "240"])
        p = self.start(settings_text([gate], {"RecordFormat": "1"}))
        p.wait_ready()
        p.wait_log(r"^QEL1: VIDEO: Video thread state changed to:1$", timeout=20)
        start = len(p.log())
        gate.control("/sim/call?state=I")
        p.wait_log(r"^QEL1: AVI: record started$", start=start)
        dialog = open_settings(self, p, hot_spot=ONE_WINDOW_SETTINGS)
        self.assertIsNotNone(dialog, "the settings dialog did not open")
        self.desktop.xdotool("windowactivate", "--sync", dialog, check=False)
        self.desktop.click(dialog, *SAVE_TO_AVI_BOX)
        self.desktop.click(dialog, *SAVE_BUTTON)
        self.assertIsNotNone(wait_for(lambda: not self.desktop.windows(settings_title()), 5))
        with open(os.path.join(p.data, "QELPanel.ini"), "rb") as f:
            self.assertIn(b"\r\nSaveToAVI=0\r\n", f.read())
        time.sleep(2)
        gate.control("/sim/call?state=")
        saved = p.wait_log(r"^Save AVI to .*/QELPanel/Record/Gate_.*\.AVI$", start=start, timeout=30)
        path = p.log()[saved][len("Save AVI to "):]
        info = probe(path)
        self.assertEqual((info["codec_name"], info["width"], info["height"]), ("mjpeg", 320, 240))
        self.assertGreater(int(info["nb_read_frames"]), 10)
        self.assertEqual(int(info["nb_read_frames"]), len(movi_chunks(path)))
        # The file is complete (its index written at the end) and no longer grows after its call.
        with open(path, "rb") as f:
            self.assertIn(b"idx1", f.read())
        size = os.path.getsize(path)
        # The next call, with recording off, records nothing.
        mark = len(p.log())
        gate.control("/sim/call?state=I")
        time.sleep(3)
        gate.control("/sim/call?state=")
        time.sleep(2)
        self.assertNotIn("QEL1: AVI: record started", p.log()[mark:])
        self.assertEqual(os.path.getsize(path), size)
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
