# SPDX-License-Identifier: GPL-3.0-or-later
"""A camera that gives no pictures (wrong Basic or Digest credentials, a web page instead of a stream): the
panel and one log line say why, and a minute of attempts costs a few lines, not one per attempt. These
cases mostly wait, so the module runs beside others."""

import os
import time

from harness import free_port
from test_cameras import HERE, SYSTEM_PYTHON, camera_settings
import test_cameras as cameras  # the module, not its cases: importing a case class would run it here too

# The foot of a panel's camera area in its raw RGB bytes (the lines where the panel writes why).
FOOT = slice(384 * 3 * 262, None)


class CameraFaults(cameras.CameraCase):
    def test_wrong_credentials_and_a_web_page_say_why_and_keep_the_log_short(self):
        port = free_port()
        closed = free_port()
        self.server(["python3", "-B", os.path.join(HERE, "camera_server.py"), str(port), self.frames()])
        creds = {"RemoteDoorPhoneUserName1": "user", "RemoteDoorPhonePassword1": "wrong",
                 "RemoteDoorPhoneUserName3": "user", "RemoteDoorPhonePassword3": "secret"}
        p = self.start(camera_settings([f"http://127.0.0.1:{port}/auth/standard", f"http://127.0.0.1:{port}/html",
                                        f"http://127.0.0.1:{port}/auth/standard", ""],
                                       stations={4: ("127.0.0.1", str(closed))}, extra=creds))
        p.wait_ready()
        t0 = time.monotonic()
        p.wait_log(r"^QEL1: VIDEO: no pictures from http://127\.0\.0\.1:\d+/auth/standard: wrong credentials$")
        p.wait_log(r"^QEL2: VIDEO: no pictures from http://127\.0\.0\.1:\d+/html: not a video stream$")
        # The station's user name and password reach the camera: the right ones give pictures.
        self.assertShowsPicturesOnce(p, 3, "mjpeg")
        # The reason is on the panel: the foot of its camera area differs from a panel without a camera
        # (panel 4, a station that does not answer, shows the plain no-camera picture).
        self.assertNotEqual(self.camera_area(p, 1)[FOOT], self.camera_area(p, 4)[FOOT])
        self.assertNotEqual(self.camera_area(p, 2)[FOOT], self.camera_area(p, 4)[FOOT])
        # A minute's attempts cost a few lines, not one per attempt.
        time.sleep(max(0.0, 40 - (time.monotonic() - t0)))
        for panel in (1, 2):
            lines = [m for m in p.log() if m.startswith(f"QEL{panel}: VIDEO")]
            self.assertLessEqual(len(lines), 4, "\n".join(lines))
            self.assertEqual(p.count_log(rf"^QEL{panel}: VIDEO: Video thread state changed to:1$"), 0)
        self.assertCleanExit(p)

    def test_wrong_digest_credentials_say_why_and_keep_the_log_short(self):
        """motion behind Digest (its challenge spells the algorithm "md5") asked with a wrong password,
        beside a station that does not answer (the plain no-camera picture)."""
        rtsp_port = free_port()
        closed = free_port()
        self.server([SYSTEM_PYTHON, "-B", os.path.join(HERE, "rtsp_server.py"), str(rtsp_port)])
        digest_port = self.motion(rtsp_port, 2)
        self.wait_motion_serves(digest_port, 2)
        wrong = {"RemoteDoorPhoneUserName1": "user", "RemoteDoorPhonePassword1": "wrong"}
        p = self.start(camera_settings([f"http://127.0.0.1:{digest_port}/", ""],
                                       stations={2: ("127.0.0.1", str(closed))}, extra=wrong))
        p.wait_ready()
        t0 = time.monotonic()
        p.wait_log(r"^QEL1: VIDEO: no pictures from http://127\.0\.0\.1:\d+/: wrong credentials$", 30)
        self.assertNotEqual(self.camera_area(p, 1)[FOOT], self.camera_area(p, 2)[FOOT])
        time.sleep(max(0.0, 40 - (time.monotonic() - t0)))
        lines = [m for m in p.log() if m.startswith("QEL1: VIDEO")]
        self.assertLessEqual(len(lines), 4, "\n".join(lines))
        self.assertEqual(p.count_log(r"^QEL1: VIDEO: Video thread state changed to:1$"), 0)
        self.assertCleanExit(p)
