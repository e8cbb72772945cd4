# SPDX-License-Identifier: GPL-3.0-or-later
"""Snapshots (the camera button, and automatically when a call is taken) and recordings as files on disk:
whole files only, errors reported as errors, names that stay in their folder."""

import os
import re
import subprocess
import unittest

from harness import ProgramCase, ffprobe, settings_text, wait_for

# Panel 1's camera button in the main window: panel at (-1, 26), button bar at its bottom (y 289 .. 351),
# CameraButton at x 110 .. 172 and y 20 .. 61 of the bar.
PANEL1_CAMERA = (140, 26 + 289 + 40)
SNAPSHOT_LINE = r'^QEL1: Save snapshot to "(.*)$'
ERROR_LINE = r'^QEL1: ERROR save snapshot to "(.*)$'


def is_whole_jpeg(path):
    with open(path, "rb") as f:
        data = f.read()
    return data[:2] == b"\xff\xd8" and data.rstrip(b"\0")[-2:] == b"\xff\xd9"


class Snapshots(ProgramCase):
    def start_with(self, extra=None, hostname="Gate", **kw):
        self.gate = self.station(hostname)
        p = self.start(settings_text([self.gate], extra), **kw)
        p.wait_ready()
        self.assertTrue(wait_for(lambda: self.gate.state()["video"]["streaming"] >= 1, 15))
        p.wait_log(r"^QEL1: VIDEO: Video thread state changed to:1$")
        p.wait_log(r"^QEL1: VIDEO: snapshot button shown$")
        return p

    def pictures_sent(self, count):
        """Waits while the station sends `count` more pictures (the length of a visitor's call)."""
        before = self.gate.state()["video"]["parts_sent"]
        self.assertTrue(wait_for(lambda: self.gate.state()["video"]["parts_sent"] >= before + count, 15, 0.1),
                        "the station sent no pictures")

    def click_camera(self, p):
        start = len(p.log())
        self.desktop.click(p.main_window(), *PANEL1_CAMERA)
        return start

    def test_camera_button_saves_the_stations_picture(self):
        p = self.start_with()
        i = p.wait_log(SNAPSHOT_LINE + "|" + ERROR_LINE, start=self.click_camera(p))
        line = p.log()[i]
        self.assertRegex(line, SNAPSHOT_LINE)
        path = re.match(SNAPSHOT_LINE, line).group(1)
        folder = os.path.join(p.docs, "QELPanel", "Snapshot")
        self.assertEqual(os.path.dirname(path), folder)
        self.assertRegex(os.path.basename(path), r"^ Gate _\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.JPG$")
        self.assertEqual(self.files(folder), [os.path.basename(path)])
        self.assertTrue(is_whole_jpeg(path))
        info = ffprobe(path)
        self.assertEqual((info["width"], info["height"]), (640, 480))
        self.assertCleanExit(p)

    def test_call_in_progress_takes_a_snapshot_and_records(self):
        p = self.start_with({"SaveToJPG": "1"})
        start = len(p.log())
        self.gate.control("/sim/call?state=I")
        p.wait_log(SNAPSHOT_LINE, start=start)
        p.wait_log(r"^QEL1: AVI: record started$", start=start)
        self.pictures_sent(20)
        self.gate.control("/sim/call?state=")
        saved = p.wait_log(r"^Save AVI to ", start=start)
        path = p.log()[saved][len("Save AVI to "):]
        self.assertGreater(int(ffprobe(path)["nb_read_frames"]), 0)
        snapshots = self.files(os.path.join(p.docs, "QELPanel", "Snapshot"))
        self.assertEqual(len(snapshots), 1)
        self.assertCleanExit(p)

    def test_snapshot_into_a_missing_folder_is_an_error(self):
        missing = os.path.join(self.root, "no", "such", "folder")
        p = self.start_with({"JPGDirectory": missing})
        i = p.wait_log(SNAPSHOT_LINE + "|" + ERROR_LINE, start=self.click_camera(p))
        self.assertRegex(p.log()[i], ERROR_LINE)
        self.assertTrue(re.match(ERROR_LINE, p.log()[i]).group(1).startswith(missing + "/ Gate _"))
        self.assertFalse(os.path.exists(os.path.join(self.root, "no")))
        self.assertEqual(p.count_log(SNAPSHOT_LINE), 0)
        self.assertCleanExit(p)

    def test_station_name_cannot_lead_out_of_the_folders(self):
        p = self.start_with({"SaveToJPG": "1"}, hostname="../../Evil/x")
        start = len(p.log())
        self.gate.control("/sim/call?state=I")
        i = p.wait_log(SNAPSHOT_LINE, start=start)
        self.pictures_sent(15)
        self.gate.control("/sim/call?state=")
        saved = p.wait_log(r"^Save AVI to ", start=start)
        snapshot = re.match(SNAPSHOT_LINE, p.log()[i]).group(1)
        recording = p.log()[saved][len("Save AVI to "):]
        for path, folder in ((snapshot, "Snapshot"), (recording, "Record")):
            self.assertEqual(os.path.dirname(path), os.path.join(p.docs, "QELPanel", folder))
            self.assertTrue(os.path.basename(path).startswith((" .._.._Evil_x _", ".._.._Evil_x_")), path)
            self.assertTrue(os.path.isfile(path))
        self.assertFalse(os.path.exists(os.path.join(p.docs, "Evil")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "Evil")))
        self.assertCleanExit(p)

    def test_full_disk_gives_errors_and_no_partial_files(self):
        full = os.path.join(self.root, "full")
        os.makedirs(full)
        # The program runs in a mount namespace of its own in which its folders are a 16 KiB file system:
        # no station picture, and no recorded frame, fits. The free-room floor is off: the writes are tried.
        wrap = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=16k tmpfs "$0" && exec "$@"', full]
        p = self.start_with({"JPGDirectory": full, "AVIDirectory": full, "MinFreeMB": "0"}, wrap=wrap)
        i = p.wait_log(SNAPSHOT_LINE + "|" + ERROR_LINE, start=self.click_camera(p))
        self.assertRegex(p.log()[i], ERROR_LINE)

        start = len(p.log())
        self.gate.control("/sim/call?state=I")
        p.wait_log(r"^QEL1: AVI: record started$", start=start)
        self.pictures_sent(15)
        self.gate.control("/sim/call?state=")
        end = p.wait_log(r"^AVICompressor: stop thread$", start=start)
        lines = p.log()[start:end]
        self.assertTrue(any(re.match(r"^AVICompressor: ERROR unable to (write Bitmap\[0\]|create Temp AVI)", l)
                            for l in lines), lines)
        self.assertFalse(any(l.startswith("Save AVI to ") for l in lines), lines)
        listing = subprocess.run(["nsenter", "-t", str(p.proc.pid), "-m", "ls", "-A", full],
                                 capture_output=True, text=True)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(listing.stdout.split(), [])
        self.assertEqual(p.count_log(SNAPSHOT_LINE), 0)
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
