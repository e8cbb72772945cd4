# SPDX-License-Identifier: GPL-3.0-or-later
"""Storage a security desk can rely on. The program runs in a mount namespace of its own in which a folder
it writes is a small file system (tmpfs) whose free room the case sets (a filler file) at several amounts:
none, a few KiB, less than the file, enough. A settings file that cannot be saved keeps its old bytes and
the operator gets an error box; a call's snapshot and recording are whole under their final name or not
there at all (no temporary file left), "Save ... to" is logged only for whole files and an ERROR line
otherwise; once room is back the next ones are written. Below the free-room floor (MinFreeMB) recordings
and snapshots are refused with an ERROR line naming the folder and the free room, and the main window's
title bar shows a warning until room is back."""

import os
import re
import subprocess
import time
import unittest

import x11
from harness import ProgramCase, settings_text, settings_title, wait_for
from test_close import open_settings
from test_settings import IP2_FIELD, SAVE_BUTTON

SNAPSHOT_LINE = r'^QEL1: Save snapshot to "(.*)$'
SNAPSHOT_ERROR = r'^QEL1: ERROR save snapshot to "(.*)$'
PANEL1_CAMERA = (140, 26 + 289 + 40)
PAGE = 4096
FILLER = "filler.bin"


def in_namespace(program, *cmd):
    """Runs a command in the program's mount namespace (where its small file system is) and returns its
    standard output as bytes."""
    r = subprocess.run(["nsenter", "-t", str(program.proc.pid), "-m", *map(str, cmd)], capture_output=True,
                       timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, cmd))} failed: {r.stderr.decode(errors='replace')}")
    return r.stdout


def free_bytes(program, folder):
    available, block = in_namespace(program, "stat", "-f", "-c", "%a %S", folder).split()
    return int(available) * int(block)


def leave_free(program, folder, amount):
    """Makes the file system of folder keep exactly `amount` bytes free (a multiple of a page) with a filler
    file; None removes the filler."""
    filler = os.path.join(folder, FILLER)
    in_namespace(program, "rm", "-f", filler)
    if amount is None:
        return
    size = free_bytes(program, folder) - amount
    if size > 0:
        in_namespace(program, "fallocate", "-l", size, filler)
    assert free_bytes(program, folder) == amount, (free_bytes(program, folder), amount)


def listing(program, folder):
    return sorted(name for name in in_namespace(program, "ls", "-A1", folder).decode().split("\n") if name)


def is_whole_jpeg(data):
    return data[:2] == b"\xff\xd8" and data.rstrip(b"\0")[-2:] == b"\xff\xd9"


def frames_in(program, path):
    """ffprobe's count of the frames it decodes from a file in the program's namespace."""
    out = in_namespace(program, "ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                       "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path)
    return int(out.decode().strip())


def warning_shown(case, program):
    """True when the storage warning is on the main window's title bar: its red band, read from the screen."""
    window = program.main_window()
    width = case.desktop.geometry(window)[2]
    r, g, b = x11.pixel(case.desktop.display, window, 103 if width < 900 else 465, 6)
    return r > 150 and g < 60 and b < 60


class Storage(ProgramCase):
    def small_disk(self, folder, size):
        """A wrap that runs the program with a tmpfs of size over folder."""
        os.makedirs(folder, exist_ok=True)
        return ["unshare", "-m", "sh", "-c", f'mount -t tmpfs -o size={size} tmpfs "$0" && exec "$@"', folder]

    def start_station(self, extra, wrap):
        self.gate = self.station("Gate")
        p = self.start(settings_text([self.gate], extra), wrap=wrap)
        p.wait_ready()
        self.assertTrue(wait_for(lambda: self.gate.state()["video"]["streaming"] >= 1, 15))
        p.wait_log(r"^QEL1: VIDEO: Video thread state changed to:1$")
        p.wait_log(r"^QEL1: VIDEO: snapshot button shown$")
        return p

    def call(self, p):
        """A call in progress for 1.5 s (automatic snapshot and recording), then ended; returns the log lines
        from the call's start to the recording writer's last line."""
        start = len(p.log())
        self.gate.control("/sim/call?state=I")
        p.wait_log(SNAPSHOT_LINE + "|" + SNAPSHOT_ERROR, start=start)
        p.wait_log(r"^QEL1: AVI: record started$", start=start)
        time.sleep(1.5)
        self.gate.control("/sim/call?state=")
        end = p.wait_log(r"^AVICompressor: stop thread$", start=start, timeout=60)
        return p.log()[start:end + 1]

    def test_settings_save_on_a_full_disk_keeps_the_old_file_and_says_so(self):
        stations = [self.station("Gate"), self.station("Second")]
        # A settings file of about 10 KB (another section's notes, which every save keeps): more than a few
        # pages of a file system, less than a write buffer of a library, which must not hide a failure.
        notes = "".join(f"; note {i:04d} {'x' * 60}\r\n" for i in range(120))
        settings = settings_text(stations) + "[notes]\r\n" + notes
        data = os.path.join(self.root, "data")
        os.makedirs(data + ".real")
        # The data folder is a 4 MiB file system holding a copy of its files; the log file stays the real
        # one (bound over its copy), so the log can be read while the data folder is full.
        script = ('set -e; h="$0.real"; mount --bind "$0" "$h"; touch "$h/QELPanel.log"; '
                  'mount -t tmpfs -o size=4m tmpfs "$0"; cp -a "$h"/. "$0"/; '
                  'mount --bind "$h/QELPanel.log" "$0/QELPanel.log"; exec "$@"')
        p = self.start(settings, wrap=["unshare", "-m", "sh", "-c", script, data])
        p.wait_ready()
        ini = os.path.join(data, "QELPanel.ini")
        before = in_namespace(p, "cat", ini)
        self.assertGreater(len(before), 2 * PAGE + 512)
        dialog = open_settings(self, p)
        self.assertIsNotNone(dialog, "the settings dialog did not open")

        for n, (label, free) in enumerate((("none", 0), ("a few KiB", PAGE), ("less than the file", 2 * PAGE),
                                           ("enough", None))):
            with self.subTest(free=label):
                leave_free(p, data, free)
                address = f"127.0.0.{20 + n}"
                self.desktop.xdotool("windowactivate", "--sync", dialog, check=False)
                self.desktop.click(dialog, *IP2_FIELD)
                self.desktop.xdotool("key", "ctrl+a")
                self.desktop.xdotool("type", "--delay", "30", address)
                start = len(p.log())
                self.desktop.click(dialog, *SAVE_BUTTON)
                if free is None:
                    self.assertIsNotNone(wait_for(lambda: not self.desktop.windows(settings_title()), 5))
                    after = in_namespace(p, "cat", ini)
                    self.assertTrue(f"RemoteDoorPhoneIP2={address}\r\n".encode() in after, "not saved")
                    self.assertTrue(notes.encode() in after, "the other section was not kept")
                    self.assertEqual(p.count_log(r'^ERROR save settings to'), 3)
                else:
                    p.wait_log(r'^ERROR save settings to ".*/QELPanel\.ini"$', start=start)
                    box = wait_for(lambda: self.desktop.windows("^Error$"), 5)
                    self.assertTrue(box, "the operator was not told")
                    self.assertTrue(in_namespace(p, "cat", ini) == before, "the settings file changed")
                    self.desktop.xdotool("windowactivate", "--sync", box[0], check=False)
                    self.desktop.xdotool("key", "Return")
                    self.assertIsNotNone(wait_for(lambda: not self.desktop.windows("^Error$"), 5))
                    self.assertTrue(self.desktop.windows(settings_title()), "the dialog closed")
                # Never a temporary file left beside the settings.
                self.assertEqual([f for f in listing(p, data) if "QELPanel.ini" in f], ["QELPanel.ini"])
        self.assertCleanExit(p)

    def test_log_on_a_full_disk_loses_whole_entries_only_and_goes_on(self):
        gate = self.station("Gate")
        data = os.path.join(self.root, "data")
        os.makedirs(data + ".real")
        # The data folder, with the log file in it, is a 4 MiB file system holding a copy of its files.
        script = ('set -e; h="$0.real"; mount --bind "$0" "$h"; mount -t tmpfs -o size=4m tmpfs "$0"; '
                  'cp -a "$h"/. "$0"/; exec "$@"')
        p = self.start(settings_text([gate]), wrap=["unshare", "-m", "sh", "-c", script, data])
        log_path = os.path.join(data, "QELPanel.log")

        def text():
            return in_namespace(p, "cat", log_path).decode(errors="replace")

        def entries(t):
            return [m.group(1) for m in re.finditer(r'\t"(.*)"\r?\n', t)]

        p.main_window()
        self.assertTrue(wait_for(lambda: gate.state()["video"]["streaming"] >= 1, 15))
        self.assertTrue(wait_for(lambda: "QEL1: VIDEO: snapshot button shown" in entries(text()), 15))
        for _ in range(3):
            # The file system is full and the log ends on a page boundary (a padding entry), so that no
            # further entry fits anywhere.
            size = int(in_namespace(p, "stat", "-c", "%s", log_path))
            pad = (-size) % PAGE
            pad += PAGE if pad < 40 else 0
            entry = '1.1.2000 0:00:00\t"' + "." * (pad - 21) + '"\r\n'
            in_namespace(p, "sh", "-c", 'printf "%s" "$1" >> "$0"', log_path, entry)
            leave_free(p, data, 0)
            if int(in_namespace(p, "stat", "-c", "%s", log_path)) % PAGE == 0:
                break
            leave_free(p, data, None)
        else:
            self.fail("the log kept growing while it was padded")
        before = text()
        for _ in range(3):
            self.desktop.click(p.main_window(), *PANEL1_CAMERA)
            time.sleep(0.7)
        # Not a byte of the lost entries is in the file, and the program goes on.
        self.assertTrue(text() == before, "the log file changed on a full disk")
        self.assertIsNone(p.proc.poll())
        leave_free(p, data, None)
        self.desktop.click(p.main_window(), *PANEL1_CAMERA)
        self.assertTrue(wait_for(lambda: any(re.match(SNAPSHOT_LINE, e) for e in entries(text())), 5))
        after = text()
        self.assertTrue(after.startswith(before))
        new = entries(after[len(before):])
        self.assertRegex(new[0], SNAPSHOT_LINE)
        self.assertRegex(new[1], r"^ERROR \d+ earlier log entries could not be written to the log file$")
        self.assertGreaterEqual(int(new[1].split()[1]), 3)
        code, _ = p.stop()
        self.assertEqual(code, 0)

    def test_snapshots_and_recordings_on_a_full_disk_are_whole_or_absent(self):
        full = os.path.join(self.root, "full")
        # The floor is off: every write is tried, and the file system's own limits decide.
        p = self.start_station({"JPGDirectory": full, "AVIDirectory": full, "SaveToJPG": "1", "MinFreeMB": "0"},
                               self.small_disk(full, "16m"))
        saved = set()

        def check_call(lines, snapshot_whole, recording_whole):
            snap = [l for l in lines if re.match(SNAPSHOT_LINE + "|" + SNAPSHOT_ERROR, l)]
            self.assertEqual(len(snap), 1, lines)
            if snapshot_whole:
                path = re.match(SNAPSHOT_LINE, snap[0]).group(1)
                self.assertTrue(is_whole_jpeg(in_namespace(p, "cat", path)))
                saved.add(os.path.basename(path))
            else:
                self.assertRegex(snap[0], SNAPSHOT_ERROR)
            avi = [l for l in lines if l.startswith("Save AVI to ")]
            errors = [l for l in lines if l.startswith("AVICompressor: ERROR")]
            if recording_whole:
                self.assertEqual((len(avi), errors), (1, []), lines)
                path = avi[0][len("Save AVI to "):]
                self.assertGreater(frames_in(p, path), 0)
                saved.add(os.path.basename(path))
            else:
                self.assertEqual(avi, [], lines)
                self.assertTrue(errors, lines)
            # Only whole files under final names: no partial file, no temporary.
            self.assertEqual(sorted(set(listing(p, full)) - {FILLER}), sorted(saved))
            return snap[0], avi[0][len("Save AVI to "):] if avi else None

        # Enough room: the sizes of a snapshot and a recording of this station.
        snapshot, recording = check_call(self.call(p), True, True)
        snapshot_size = len(in_namespace(p, "cat", re.match(SNAPSHOT_LINE, snapshot).group(1)))
        recording_size = int(in_namespace(p, "stat", "-c", "%s", recording))
        self.assertGreater(snapshot_size, 4 * PAGE)
        self.assertGreater(recording_size, 16 * snapshot_size)
        less_than_snapshot = (snapshot_size // 2) // PAGE * PAGE
        less_than_recording = (recording_size // 2) // PAGE * PAGE

        for label, free, snapshot_fits in (("none", 0, False), ("a few KiB", 2 * PAGE, False),
                                           ("less than the snapshot", less_than_snapshot, False),
                                           ("less than the recording", less_than_recording, True)):
            with self.subTest(free=label):
                leave_free(p, full, free)
                lines = self.call(p)
                check_call(lines, snapshot_fits, False)
                self.assertTrue(wait_for(lambda: warning_shown(self, p), 5), "no warning on the main window")

        # Room is back: the next call's snapshot and recording are written, and the warning goes.
        leave_free(p, full, None)
        check_call(self.call(p), True, True)
        self.assertTrue(wait_for(lambda: not warning_shown(self, p), 5), "the warning stayed")
        self.assertCleanExit(p)

    def test_free_room_floor_refuses_recordings_and_snapshots_until_room_is_back(self):
        full = os.path.join(self.root, "small")
        # A 16 MiB file system under a floor of 64 MB.
        p = self.start_station({"JPGDirectory": full, "AVIDirectory": full, "SaveToJPG": "1", "MinFreeMB": "64"},
                               self.small_disk(full, "16m"))
        p.wait_log(r"^WARNING low free room, recordings and snapshots are refused: " + re.escape(full) +
                   r": only 16 MB free \(minimum 64 MB\)$")
        self.assertTrue(wait_for(lambda: warning_shown(self, p), 5), "no warning on the main window")
        lines = self.call(p)
        self.assertIn('QEL1: ERROR save snapshot to "' + full + ": only 16 MB free (minimum 64 MB)", lines)
        self.assertIn('AVICompressor: ERROR unable to write the AVI file to "' + full +
                      '": only 16 MB free (minimum 64 MB)', lines)
        self.assertFalse([l for l in lines if re.match(SNAPSHOT_LINE, l) or l.startswith("Save AVI to ")], lines)
        self.assertEqual(listing(p, full), [])
        self.assertTrue(warning_shown(self, p))

        # The file system grows: the warning goes within a check, and the next call is stored.
        start = len(p.log())
        in_namespace(p, "mount", "-o", "remount,size=256m", full)
        p.wait_log(r"^Free room is back in the recording and snapshot folders$", start=start, timeout=10)
        # The refused recording is still shown until one is saved.
        self.assertTrue(warning_shown(self, p))
        lines = self.call(p)
        snap = [re.match(SNAPSHOT_LINE, l) for l in lines if re.match(SNAPSHOT_LINE, l)]
        self.assertEqual(len(snap), 1, lines)
        self.assertTrue(is_whole_jpeg(in_namespace(p, "cat", snap[0].group(1))))
        avi = [l[len("Save AVI to "):] for l in lines if l.startswith("Save AVI to ")]
        self.assertEqual(len(avi), 1, lines)
        self.assertGreater(frames_in(p, avi[0]), 0)
        self.assertEqual(len(listing(p, full)), 2)
        self.assertTrue(wait_for(lambda: not warning_shown(self, p), 5), "the warning stayed")
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
