# SPDX-License-Identifier: GPL-3.0-or-later
"""Four stations streaming 25 pictures a second for a minute while two calls are taken and recorded: every
call's AVI is written and the video of all four keeps flowing."""

import os
import re
import time
import unittest

from harness import ProgramCase, answer_question, ffprobe, settings_text, wait_for
from test_calls import free_udp_port


class FourStations(ProgramCase):
    def test_two_recorded_calls_among_four_busy_stations(self):
        fps = ["--fps", "25"]
        stations = [
            self.station("Gate", args=["--sip-account", "102", *fps]),
            self.station("Entrance", sip_port=free_udp_port(), sip_address="127.0.0.3",
                         args=["--sip-account", "103", *fps]),
            self.station("Garage", args=["--sip-account", "104", *fps]),
            self.station("Back", sip_port=free_udp_port(), sip_address="127.0.0.5",
                         args=["--sip-account", "105", *fps]),
        ]
        p = self.start(settings_text(stations))
        p.wait_ready()
        self.assertTrue(wait_for(lambda: all(st.state()["video"]["streaming"] >= 1 for st in stations), 20))
        time.sleep(3)
        t0 = time.monotonic()
        sent_before = [st.state()["video"]["parts_sent"] for st in stations]

        for caller, panel in ((stations[1], "QEL2"), (stations[3], "QEL4")):
            start = len(p.log())
            self.assertTrue(caller.control("/sim/call?state=O")["dialled"])
            box = wait_for(p.question_windows, 15)
            self.assertTrue(box, "no question")
            answer_question(self.desktop, box[0], "alt+y")
            self.assertTrue(wait_for(lambda: caller.state()["sip"]["state"] == "connected", 10))
            p.wait_log(rf"^{panel}: AVI: record started$", start=start)
            time.sleep(12)
            caller.control("/sim/hangup")
            p.wait_log(rf"^{panel}: AVI: record stopped with \d+ snapshots$", start=start)
            p.wait_log(r"^Save AVI to ", start=start)

        remaining = 60 - (time.monotonic() - t0)
        if remaining > 0:
            time.sleep(remaining)
        sent_after = [st.state()["video"]["parts_sent"] for st in stations]
        for st, before, after in zip(stations, sent_before, sent_after):
            # Every station went on streaming to the program the whole minute (25 a second, less what a
            # slow reader skips).
            self.assertGreater(after - before, 60 * 10, st.name)
            self.assertGreaterEqual(st.state()["video"]["streaming"], 1, st.name)

        stops = [re.search(r"^(QEL\d): AVI: record stopped with (\d+) snapshots$", m) for m in p.log()]
        collected = {m.group(1): int(m.group(2)) for m in stops if m}
        saved = [m[len("Save AVI to "):] for m in p.log() if m.startswith("Save AVI to ")]
        self.assertEqual(sorted(collected), ["QEL2", "QEL4"])
        self.assertEqual(len(saved), 2)
        for path, name in zip(saved, ("Entrance", "Back")):
            self.assertTrue(os.path.basename(path).startswith(name + "_"), path)
            info = ffprobe(path)
            self.assertEqual((info["width"], info["height"], info["pix_fmt"]), (320, 240, "bgr24"))
            self.assertEqual(int(info["nb_read_frames"]), collected["QEL2" if name == "Entrance" else "QEL4"])
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
