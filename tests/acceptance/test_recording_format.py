# SPDX-License-Identifier: GPL-3.0-or-later
"""Call recordings in the station-picture format (RecordFormat=1): a real call over SIP, answered by the
operator, recorded as the station's own JPEG pictures in an MJPG AVI file that plays as long as the call
lasted."""

import hashlib
import json
import os
import re
import struct
import time
import unittest

from harness import ProgramCase, answer_question, run, settings_text, settings_title, wait_for
from test_calls import free_udp_port
from test_close import open_settings

CLASSIC_FRAME = 320 * 240 * 3
# Headers of a classic file (RIFF, hdrl, movi list head), then per frame a chunk and an index entry.
CLASSIC_HEADERS = 12 + 214 + 12 + 8


def classic_size(frames):
    return CLASSIC_HEADERS + frames * (8 + CLASSIC_FRAME + 16)


def movi_chunks(path):
    """The (id, data) of each chunk in the file's 'movi' list, walking the RIFF tree."""
    with open(path, "rb") as f:
        b = f.read()
    assert b[:4] == b"RIFF" and b[8:12] == b"AVI ", "no RIFF AVI"
    assert struct.unpack_from("<I", b, 4)[0] == len(b) - 8, "RIFF size differs from the file size"
    at, chunks = 12, []
    while at < len(b):
        cid, size = b[at:at + 4], struct.unpack_from("<I", b, at + 4)[0]
        if cid == b"LIST" and b[at + 8:at + 12] == b"movi":
            i = at + 12
            while i < at + 8 + size:
                sid, ssize = b[i:i + 4], struct.unpack_from("<I", b, i + 4)[0]
                chunks.append((sid, b[i + 8:i + 8 + ssize]))
                i += 8 + ssize + (ssize & 1)
        at += 8 + size + (size & 1)
    return chunks


def probe(path):
    r = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=codec_name,codec_tag_string,width,height,r_frame_rate,nb_frames,nb_read_frames,duration",
             "-of", "json", path], timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"ffprobe cannot read {path}: {r.stderr}")
    return json.loads(r.stdout)["streams"][0]


# Places in the settings dialog (client coordinates).
STATION_JPEG_ITEM = (400, 373)
SAVE_BUTTON = (291, 483)


class StationPictures(ProgramCase):
    def start_with_call_station(self, fps, width, height, extra):
        gate = self.station("Gate", args=["--sip-account", "102"])
        entrance = self.station("Entrance", sip_port=free_udp_port(), sip_address="127.0.0.3",
                                args=["--sip-account", "103", "--fps", str(fps), "--width", str(width),
                                      "--height", str(height)])
        p = self.start(settings_text([gate, entrance], extra))
        p.wait_ready()
        p.wait_log(r"^QEL2: MJPEG: send question GET")
        wait_for(lambda: p.note_engines() or p.engines, 10)
        time.sleep(2)
        return p, entrance

    def call(self, p, entrance, seconds):
        """An answered call of about `seconds`; returns its file, the pictures kept, the recorded span
        as seen by the test and the digests of the pictures the station sent."""
        self.assertTrue(entrance.control("/sim/call?state=O")["dialled"])
        box = wait_for(p.question_windows, 15)
        self.assertTrue(box, "the incoming-call question did not show")
        answer_question(self.desktop, box[0], "alt+y")
        started = p.wait_log(r"^QEL2: AVI: record started$", timeout=15)
        t_started = time.monotonic()
        time.sleep(seconds)
        self.assertTrue(entrance.control("/sim/hangup")["hung_up"])
        stopped = p.wait_log(r"^QEL2: AVI: record stopped with \d+ snapshots$", start=started)
        t_stopped = time.monotonic()
        kept = int(re.search(r"with (\d+) snapshots", p.log()[stopped]).group(1))
        saved = p.wait_log(r"^Save AVI to .*/QELPanel/Record/Entrance_\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.AVI$",
                           start=stopped, timeout=30)
        p.wait_log(r"^AVICompressor: stop thread$", start=saved)
        path = p.log()[saved][len("Save AVI to "):]
        self.assertEqual(self.files(os.path.join(p.docs, "QELPanel", "Record")), [os.path.basename(path)])
        return path, kept, t_stopped - t_started, entrance.control("/sim/pictures")["sha256"]

    def record_call(self, fps, width, height, seconds=8):
        p, entrance = self.start_with_call_station(fps, width, height, {"RecordFormat": "1"})
        result = self.call(p, entrance, seconds)
        self.assertCleanExit(p)
        return result

    def check_recording(self, fps, width, height):
        path, kept, span, sent = self.record_call(fps, width, height)
        info = probe(path)
        print(f"\n{fps} fps {width}x{height}: {kept} pictures kept over {span:.2f} s; ffprobe: {info}; "
              f"{os.path.getsize(path)} bytes, classic {classic_size(kept)}")
        self.assertEqual((info["codec_name"], info["codec_tag_string"], info["width"], info["height"]),
                         ("mjpeg", "MJPG", width, height))
        self.assertEqual(int(info["nb_frames"]), kept)
        self.assertEqual(int(info["nb_read_frames"]), kept)
        # Most pictures of the call are kept (a slow reader, as the sanitizer build is, may skip some; the
        # rate in the file is measured from the pictures kept).
        self.assertGreater(kept, 0.5 * fps * span)
        # It plays as long as the call was recorded.
        duration = float(info["duration"])
        self.assertLess(abs(duration - span), 0.1 * span, f"duration {duration} s, recorded {span:.2f} s")

        # Every frame is one of the station's pictures, whole and byte for byte, in the order it was sent.
        chunks = movi_chunks(path)
        self.assertEqual(len(chunks), kept)
        positions = []
        for cid, data in chunks:
            self.assertEqual(cid, b"00dc")
            self.assertTrue(data.startswith(b"\xff\xd8") and data.endswith(b"\xff\xd9"))
            digest = hashlib.sha256(data).hexdigest()
            self.assertIn(digest, sent, "a frame that the station did not send")
            positions.append(sent.index(digest))
        self.assertEqual(positions, sorted(set(positions)))

        # At most a fifth of the classic format's size for the same pictures.
        self.assertLessEqual(os.path.getsize(path), classic_size(kept) / 5)

    def test_call_at_10_pictures_a_second(self):
        self.check_recording(10, 640, 480)

    def test_call_at_25_pictures_a_second(self):
        self.check_recording(25, 800, 600)

    def test_choice_in_the_settings_dialog_holds_for_the_next_call(self):
        # A settings file without the key: the classic format. The operator picks the station's pictures
        # and saves; the next call (more than the classic 100 pictures) is recorded in that format, whole.
        p, entrance = self.start_with_call_station(25, 640, 480, None)
        with open(os.path.join(p.data, "QELPanel.ini"), "rb") as f:
            self.assertNotIn(b"RecordFormat", f.read())
        dialog = open_settings(self, p)
        self.assertIsNotNone(dialog, "the settings dialog did not open")
        self.desktop.xdotool("windowactivate", "--sync", dialog, check=False)
        self.desktop.click(dialog, *STATION_JPEG_ITEM)
        self.desktop.click(dialog, *SAVE_BUTTON)
        self.assertIsNotNone(wait_for(lambda: not self.desktop.windows(settings_title()), 5))
        with open(os.path.join(p.data, "QELPanel.ini"), "rb") as f:
            self.assertIn(b"\r\nRecordFormat=1\r\n", f.read())

        path, kept, span, _ = self.call(p, entrance, 5)
        self.assertGreater(kept, 100)
        info = probe(path)
        self.assertEqual((info["codec_name"], info["width"], info["height"]), ("mjpeg", 640, 480))
        self.assertEqual(int(info["nb_read_frames"]), kept)
        self.assertLess(abs(float(info["duration"]) - span), 0.1 * span)
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
