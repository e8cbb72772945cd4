# SPDX-License-Identifier: GPL-3.0-or-later
"""Cameras beside the door stations (VideoSourceN): the panel shows the pictures of servers no one here
wrote (ffmpeg's own HTTP server, GStreamer's RTSP server, a test server with the framing variants of real
cameras, motion), and says once in the log that pictures come. Why none come is test_camera_faults.
These cases judge pictures moving while the servers encode video, so the module runs alone."""

import base64
import os
import socket
import subprocess
import time

import x11  # noqa: F401  (the display helpers this module builds on)
from harness import Program, ProgramCase, ffprobe, free_port, run, settings_text, settings_title, wait_for
from test_close import open_settings

HERE = os.path.dirname(os.path.abspath(__file__))
# GStreamer's Python bindings come with Debian's own Python (python3-gi).
SYSTEM_PYTHON = "/usr/bin/python3"
# The camera area of each panel in the main window: panel places (MainWindow) plus the area at (40, 0).
CAMERA_AREAS = [(39, 26), (499, 24), (40, 375), (499, 374)]
CAMERA_SIZE = (384, 288)
# Places in the settings dialog (client coordinates): station 1's "Video..." button and Save.
VIDEO1_BUTTON = (467, 37)
SAVE_BUTTON = (291, 483)


def serving_pictures(port, credentials=b"user:secret"):
    """True when the HTTP server on the port answers a request with a JPEG picture (motion closes the
    connection until its own camera has given pictures)."""
    try:
        with socket.create_connection(("127.0.0.1", port), 1) as s:
            s.settimeout(2)
            s.sendall(b"GET / HTTP/1.0\r\nAuthorization: Basic " + base64.b64encode(credentials) + b"\r\n\r\n")
            data = b""
            while len(data) < 65536 and b"image/jpeg" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return b"image/jpeg" in data
    except OSError:
        return False


def serving_pictures_behind_digest(port):
    """True when the HTTP server on the port gives a JPEG picture to a client answering its Digest
    challenge with user:secret (curl's own Digest)."""
    r = subprocess.run(["curl", "-s", "--digest", "-u", "user:secret", "--max-time", "2",
                        f"http://127.0.0.1:{port}/"], capture_output=True, timeout=10)
    return b"image/jpeg" in r.stdout


def camera_settings(sources, stations=None, extra=None):
    """Settings for up to four panels: sources[i] is panel i+1's VideoSource; its station address is empty
    (the camera alone) unless stations[i] gives (address, port)."""
    values = {"SipServerAdress": "127.0.0.1", "SipProxyAdress": "127.0.0.1", "PhoneConnection": "0",
              "SaveToAVI": "0", "PopUp": "0"}
    stations = stations or {}
    for i, url in enumerate(sources, start=1):
        address, port = stations.get(i, ("", "80"))
        values[f"RemoteDoorPhoneIP{i}"] = address
        values[f"RemoteDoorVideoPort{i}"] = port
        values[f"VideoSource{i}"] = url
        if i > 1:
            values[f"CheckBox{i}"] = "1"
    values.update(extra or {})
    return "[global]\r\n" + "".join(f"{k}={v}\r\n" for k, v in values.items())


class CameraCase(ProgramCase):
    """Camera servers, the panels' camera areas as the screen shows them, and what a panel showing a camera
    logs; no cases of its own."""

    def server(self, cmd, ready=b"ready"):
        """A camera server as its own process, ended with the case."""
        log = open(os.path.join(self.root, f"server-{len(os.listdir(self.root))}.log"), "w+b")
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE if ready else log, stderr=log, cwd=self.root)
        self.addCleanup(self.end_server, proc, log)
        if ready:
            line = proc.stdout.readline()
            self.assertIn(ready, line, f"{cmd[0]} did not start")
        return proc

    @staticmethod
    def end_server(proc, log):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc.stdout:
            proc.stdout.close()
        log.close()

    def frames(self):
        folder = os.path.join(self.root, "frames")
        os.makedirs(folder)
        r = run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-frames:v", "20",
                 os.path.join(folder, "%02d.jpg")], timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return folder

    def camera_area(self, program, panel):
        """The raw RGB bytes of a panel's camera area as the screen shows it."""
        x, y = CAMERA_AREAS[panel - 1]
        w, h = CAMERA_SIZE
        r = subprocess.run(["import", "-display", self.desktop.display, "-window", str(program.main_window()),
                            "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "rgb:-"], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), w * h * 3)
        return r.stdout

    def assertMovingPictures(self, program, panel):
        """Two screenshots of the panel's camera area a second apart differ: the pictures move."""
        first = self.camera_area(program, panel)
        self.assertTrue(wait_for(lambda: self.camera_area(program, panel) != first, 10, 0.5),
                        f"panel {panel} shows no moving pictures")

    def assertShowsPicturesOnce(self, program, panel, codec):
        name = f"QEL{panel}"
        program.wait_log(rf"^{name}: VIDEO: pictures from .* \({codec} \d+ x \d+\)$", 30)
        program.wait_log(rf"^{name}: VIDEO: Video thread state changed to:1$", 10)
        self.assertMovingPictures(program, panel)
        time.sleep(2)
        self.assertEqual(program.count_log(rf"^{name}: VIDEO: pictures from "), 1)
        self.assertEqual(program.count_log(rf"^{name}: VIDEO: Video thread state changed to:1$"), 1)
        self.assertEqual(program.count_log(rf"^{name}: VIDEO: no pictures"), 0,
                         "\n".join(m for m in program.log() if m.startswith(name)))

    def motion(self, rtsp_port, method):
        """motion serving the RTSP server's camera as MJPEG on a port of its own, open (method 0) or behind
        user:secret with Basic (1) or Digest (2); returns the port. motion starts at once and serves once its
        own camera gave pictures (wait_motion_serves)."""
        port = free_port()
        conf = os.path.join(self.root, f"motion-{port}.conf")
        with open(conf, "w") as f:
            f.write(f"daemon off\nsetup_mode off\nlog_level 4\ntarget_dir {self.root}/motion-{port}\n"
                    f"netcam_url rtsp://127.0.0.1:{rtsp_port}/cam\nwidth 640\nheight 480\nframerate 10\n"
                    "picture_output off\nmovie_output off\nwebcontrol_port 0\n"
                    f"stream_port {port}\nstream_localhost on\nstream_maxrate 10\n"
                    f"stream_auth_method {method}\nstream_authentication user:secret\n")
        self.server(["motion", "-n", "-c", conf], ready=None)
        return port

    def wait_motion_serves(self, port, method):
        ready = serving_pictures if method < 2 else serving_pictures_behind_digest
        self.assertTrue(wait_for(lambda: ready(port), 30, 0.5), "motion serves no pictures")


class Cameras(CameraCase):
    def test_ffmpeg_mpjpeg_and_rtsp_h264_cameras_alone(self):
        """ffmpeg's mpjpeg over its own HTTP server, and H.264 from GStreamer's RTSP server over TCP and UDP,
        each a panel without a station: pictures move, no echo, event channel or lock buttons."""
        http_port, rtsp_port = free_port(), free_port()
        self.server(["ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=10",
                     "-f", "mpjpeg", "-listen", "1", f"http://127.0.0.1:{http_port}/cam.mjpg"], ready=None)
        self.server([SYSTEM_PYTHON, "-B", os.path.join(HERE, "rtsp_server.py"), str(rtsp_port)])
        p = self.start(camera_settings([f"http://127.0.0.1:{http_port}/cam.mjpg",
                                        f"rtsp://127.0.0.1:{rtsp_port}/cam",
                                        f"rtsp://127.0.0.1:{rtsp_port}/udp?transport=udp"]))
        p.wait_ready()
        for panel, codec in ((1, "mjpeg"), (2, "h264"), (3, "h264")):
            with self.subTest(panel=panel):
                self.assertShowsPicturesOnce(p, panel, codec)
        for panel in (1, 2, 3):
            self.assertEqual(p.count_log(rf"^QEL{panel}: (PING|EVENTS|MJPEG): "), 0, "\n".join(p.log()))
        self.assertCleanExit(p)

    def test_framing_variants_of_real_cameras(self):
        port = free_port()
        self.server(["python3", "-B", os.path.join(HERE, "camera_server.py"), str(port), self.frames()])
        variants = ["snapshot.jpg?poll=200", "dashdash", "quoted", "nofirst", "nolength", "wronglength", "lf", "extra", "mixed"]
        for start in range(0, len(variants), 4):
            group = variants[start:start + 4]
            # Each program its own data folder, so its log holds its own lines only.
            root = os.path.join(self.root, f"run{start}")
            os.makedirs(root)
            p = Program(self.desktop, root, camera_settings([f"http://127.0.0.1:{port}/{v}" for v in group]))
            self.programs.append(p)
            p.wait_ready()
            for panel, variant in enumerate(group, start=1):
                with self.subTest(variant=variant):
                    self.assertShowsPicturesOnce(p, panel, "mjpeg")
            self.assertCleanExit(p)

    def test_motion_stream_server_without_and_with_basic_and_digest_credentials(self):
        """motion 4.5 fed from the RTSP server serves MJPEG: open, and behind Basic and Digest credentials
        (motion's challenge spells the algorithm "md5") taken from the station's user name and password
        fields."""
        rtsp_port = free_port()
        self.server([SYSTEM_PYTHON, "-B", os.path.join(HERE, "rtsp_server.py"), str(rtsp_port)])
        open_port = self.motion(rtsp_port, 0)
        basic_port = self.motion(rtsp_port, 1)
        digest_port = self.motion(rtsp_port, 2)
        for port, method in ((open_port, 0), (basic_port, 1), (digest_port, 2)):
            self.wait_motion_serves(port, method)
        creds = {"RemoteDoorPhoneUserName2": "user", "RemoteDoorPhonePassword2": "secret",
                 "RemoteDoorPhoneUserName3": "user", "RemoteDoorPhonePassword3": "secret"}
        p = self.start(camera_settings([f"http://127.0.0.1:{open_port}/", f"http://127.0.0.1:{basic_port}/",
                                        f"http://127.0.0.1:{digest_port}/"], extra=creds))
        p.wait_ready()
        for panel in (1, 2, 3):
            with self.subTest(panel=panel):
                self.assertShowsPicturesOnce(p, panel, "mjpeg")
        self.assertCleanExit(p)

    def test_station_with_an_mjpeg_camera_records_and_snaps_the_cameras_pictures(self):
        """A door station (events, calls, locks) whose video comes from an MJPEG camera: a call's snapshot is
        the camera's JPEG picture and its recording the station-picture AVI of the camera's pictures; the
        station's own video is never asked for."""
        port = free_port()
        self.server(["ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                     "-f", "mpjpeg", "-listen", "1", f"http://127.0.0.1:{port}/cam.mjpg"], ready=None)
        gate = self.station("Gate")
        p = self.start(settings_text([gate], {"VideoSource1": f"http://127.0.0.1:{port}/cam.mjpg",
                                              "SaveToJPG": "1", "RecordFormat": "1"}))
        p.wait_ready()
        self.assertShowsPicturesOnce(p, 1, "mjpeg")
        p.wait_log(r"^QEL1: EVENTS: lock buttons shown$", 20)
        start = len(p.log())
        gate.control("/sim/call?state=I")
        snapshot = p.wait_log(r'^QEL1: Save snapshot to "(.*)$', start=start)
        p.wait_log(r"^QEL1: AVI: record started$", start=start)
        time.sleep(3)
        gate.control("/sim/call?state=")
        saved = p.wait_log(r"^Save AVI to ", start=start)
        info = ffprobe(p.log()[saved][len("Save AVI to "):])
        self.assertEqual((info["codec_name"], info["width"], info["height"]), ("mjpeg", 320, 240))
        self.assertGreaterEqual(int(info["nb_read_frames"]), 15)
        picture = ffprobe(p.log()[snapshot].split('"', 1)[1])
        self.assertEqual((picture["width"], picture["height"]), (320, 240))
        self.assertEqual(gate.state()["video"]["parts_sent"], 0)
        self.assertCleanExit(p)

    def test_settings_dialog_gives_a_station_its_camera(self):
        """The station row's "Video..." button asks for the camera URL; Save keeps it in the settings file
        and the panel shows the camera at once."""
        port = free_port()
        self.server(["ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                     "-f", "mpjpeg", "-listen", "1", f"http://127.0.0.1:{port}/cam.mjpg"], ready=None)
        gate = self.station("Gate")
        p = self.start(settings_text([gate]))
        p.wait_ready()
        p.wait_log(r"^QEL1: VIDEO: Video thread state changed to:1$", 20)
        # One station: the one-window layout, its settings hot spot at x 386 .. 408.
        dialog = open_settings(self, p, hot_spot=(398, 12))
        self.assertIsNotNone(dialog, "the settings dialog did not open")
        self.desktop.click(dialog, *VIDEO1_BUTTON)
        asked = wait_for(lambda: self.desktop.windows("^Video…$"), 10)
        self.assertTrue(asked, "no question for the camera URL")
        self.desktop.xdotool("windowactivate", "--sync", asked[0], check=False)
        url = f"http://127.0.0.1:{port}/cam.mjpg"
        self.desktop.xdotool("type", "--delay", "20", url)
        self.desktop.xdotool("key", "Return")
        self.assertTrue(wait_for(lambda: not self.desktop.windows("^Video…$"), 5))
        start = len(p.log())
        self.desktop.click(dialog, *SAVE_BUTTON)
        p.wait_log(rf"^QEL1: Video source changed to:http://127\.0\.0\.1:{port}/cam\.mjpg$", start=start)
        self.assertIsNotNone(wait_for(lambda: not self.desktop.windows(settings_title()), 5))
        with open(os.path.join(p.data, "QELPanel.ini"), "rb") as f:
            self.assertIn(f"VideoSource1={url}\r\n".encode(), f.read())
        p.wait_log(rf"^QEL1: VIDEO: pictures from {url} \(mjpeg 320 x 240\)$", 30, start=start)
        self.assertMovingPictures(p, 1)
        self.assertCleanExit(p)
