# SPDX-License-Identifier: GPL-3.0-or-later
"""What the program keeps as evidence of a call: a recording that ends with its call and belongs to its row
even when the station never reports the end, files that never replace an existing file, and nothing taken
by disabled panels."""

import hashlib
import os
import re
import sqlite3
import subprocess
import time
import unittest
from datetime import datetime, timedelta

from harness import BIN, wait_for
from test_history import HistoryCase, export, log_line

SNAPSHOT = r'^QEL1: Save snapshot to "(.*)$'
STOPPED = r"^QEL1: AVI: record stopped with (\d+) snapshots$"
SAVED = r"^Save AVI to (.*)$"


class RecordingsOfCalls(HistoryCase):
    def disabled_twins(self):
        """Panels 2 to 4 set to the same station, all three disabled."""
        values = {}
        for i in (2, 3, 4):
            values.update({f"RemoteDoorPhoneIP{i}": self.door.address,
                           f"RemoteDoorVideoPort{i}": str(self.door.port), f"CheckBox{i}": "0"})
        return values

    def occupy_names(self, p, seconds):
        """Files of the names the call's snapshot and recording take in the next `seconds` seconds."""
        taken = {}
        now = datetime.now()
        for s in range(seconds):
            stamp = (now + timedelta(seconds=s)).strftime("%Y-%m-%d %H-%M-%S")
            for folder, name in (("Snapshot", f" Entrance _{stamp}.JPG"), ("Record", f"Entrance_{stamp}.AVI")):
                path = os.path.join(p.docs, "QELPanel", folder, name)
                with open(path, "wb") as f:
                    f.write(b"earlier evidence " + name.encode())
                taken[path] = b"earlier evidence " + name.encode()
        return taken

    def call(self, p, talk_s):
        """One answered call of `talk_s` seconds that the visitor ends; returns (snapshot, recording, stop
        delay in s)."""
        mark = len(p.log())
        self.answer(self.ring(p), yes=True)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "connected", 10), self.sip())
        p.wait_log(r"^QEL1: AVI: record started$", start=mark)
        time.sleep(talk_s)
        self.assertTrue(self.door.control("/sim/hangup")["hung_up"])
        hung_up = time.monotonic()
        stopped = p.wait_log(STOPPED, start=mark, timeout=20)
        delay = time.monotonic() - hung_up
        recording = re.match(SAVED, p.wait_line(SAVED, start=stopped, timeout=20)).group(1)
        snapshot = re.match(SNAPSHOT, p.wait_line(SNAPSHOT, start=mark)).group(1)
        self.idle()
        # The call has ended at the station, which never said so on its event channel.
        self.assertEqual(self.door.state()["call"], "")
        self.assertFalse(self.door.state()["reports_call_end"])
        return snapshot, recording, delay

    def test_recording_ends_with_the_engines_end_and_no_file_is_replaced(self):
        self.door.control("/sim/callend?report=0")
        p = self.start_program(self.disabled_twins())
        taken = self.occupy_names(p, 120)

        first = self.call(p, 1)
        second = self.call(p, 1)
        for snapshot, recording, delay in (first, second):
            # The engine's end of the call stopped the recording (it used to run on into the next call).
            self.assertLess(delay, 5, f"the recording stopped {delay:.1f} s after the call")
            # The names of that second were taken: each file got the next free one.
            self.assertRegex(os.path.basename(snapshot), r"^ Entrance _\d{4}-\d\d-\d\d \d\d-\d\d-\d\d_2\.JPG$")
            self.assertRegex(os.path.basename(recording), r"^Entrance_\d{4}-\d\d-\d\d \d\d-\d\d-\d\d_2\.AVI$")
            self.assertTrue(os.path.isfile(recording) and os.path.isfile(snapshot))
        self.assertNotEqual(first[1], second[1])
        for path, content in taken.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content, path)

        # Two calls: two recordings, each started for its call; the disabled panels took nothing.
        self.assertEqual(p.count_log(r"^QEL1: AVI: record started$"), 2)
        self.assertEqual(p.count_log(r"^QEL[234]: (Save snapshot|ERROR save snapshot|AVI: record)"), 0)
        self.assertEqual(p.count_log(r"^QEL1: Save snapshot to "), 2)

        # Each recording belongs to its own call's row.
        def rows():
            answered = [r for r in export(p) if r["event"] == "incoming_call" and r["outcome"] == "answered"]
            return answered if len(answered) == 2 and all(r["recording"] for r in answered) else None
        answered = wait_for(rows, 20)
        self.assertIsNotNone(answered, export(p))
        self.assertEqual(sorted((r["snapshot"], r["recording"]) for r in answered),
                         sorted([first[:2], second[:2]]))
        self.assertCleanExit(p)


    def export_evidence(self, p, folder, *args):
        """`qelpanel --export-evidence` without a display on the program's data folder while it runs."""
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env.update(QELPANEL_DATA_DIR=p.data, QELPANEL_DOCUMENTS_DIR=p.docs)
        return subprocess.run([os.path.join(BIN, "qelpanel"), "--export-evidence", folder, *args], env=env,
                              capture_output=True, text=True, timeout=60)

    def kept_hashes(self, p):
        """(snapshot, snapshot_sha256, recording, recording_sha256) of every row, read beside the program."""
        path = os.path.join(p.data, "QELPanelHistory.sqlite")
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
        try:
            return db.execute("SELECT snapshot, snapshot_sha256, recording, recording_sha256 FROM events "
                              "WHERE recording != ''").fetchall()
        finally:
            db.close()

    def test_evidence_export_verifies_and_names_a_changed_recording(self):
        self.door.control("/sim/callend?report=0")
        p = self.start_program()
        snapshot, recording, _ = self.call(p, 2)
        rows = wait_for(lambda: self.kept_hashes(p) or None, 20)
        self.assertIsNotNone(rows)
        self.assertEqual(len(rows), 1, rows)
        # The history keeps the hashes the writers made while writing; they are the files' hashes.
        def sha256sum(path):
            out = subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout
            return out.split()[0]
        self.assertEqual(rows[0], (snapshot, sha256sum(snapshot), recording, sha256sum(recording)))

        # Beside the running program: the files, history.csv and SHA256SUMS that sha256sum accepts.
        folder = os.path.join(p.root, "evidence")
        r = self.export_evidence(p, folder)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertEqual(sorted(os.listdir(folder)),
                         sorted(["SHA256SUMS", "history.csv", os.path.basename(snapshot), os.path.basename(recording)]))
        check = subprocess.run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=folder, capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout.count(": OK\n"), 3, check.stdout)
        with open(os.path.join(folder, "history.csv"), encoding="utf-8") as f:
            self.assertIn(recording, f.read())
        # A folder that is not empty is refused and left as it is.
        r = self.export_evidence(p, folder)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("not empty", r.stderr)
        # The station filter selects by name.
        other = os.path.join(p.root, "other-station")
        r = self.export_evidence(p, other, "--station", "No such station")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(other)), ["SHA256SUMS", "history.csv"])

        # One byte of the recording changed: named on stderr, kept out of SHA256SUMS, listed in CHANGED.txt.
        with open(recording, "r+b") as f:
            f.seek(os.path.getsize(recording) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x01]))
        changed = os.path.join(p.root, "evidence-changed")
        r = self.export_evidence(p, changed, "--since", datetime.now().strftime("%Y-%m-%d"))
        self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
        self.assertIn(recording, r.stderr)
        self.assertNotIn(snapshot, r.stderr)
        with open(os.path.join(changed, "SHA256SUMS"), encoding="utf-8") as f:
            sums = f.read()
        self.assertNotIn(os.path.basename(recording), sums)
        self.assertIn(os.path.basename(snapshot), sums)
        with open(os.path.join(changed, "CHANGED.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), f"{os.path.basename(recording)}  kept {rows[0][3]}  found "
                                       f"{sha256sum(recording)}  {recording}\n")
        check = subprocess.run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=changed, capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertCleanExit(p)

    def test_the_history_window_marks_a_recording_changed_since_it_was_recorded(self):
        self.door.control("/sim/callend?report=0")
        p = self.start_program()
        snapshot, recording, _ = self.call(p, 2)
        self.assertIsNotNone(wait_for(lambda: self.kept_hashes(p) or None, 20))
        with open(recording, "r+b") as f:
            f.seek(os.path.getsize(recording) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x01]))

        mark = len(p.log())
        p.open_history()
        listed = log_line(p, p.wait_log(r"^HISTORY: window lists \d+ rows: incoming_call/answered ", start=mark))
        x, y = map(int, re.search(r"first row at (\d+),(\d+), ", listed).groups())
        win = wait_for(lambda: self.desktop.windows("^History$"), 5)[0]
        mark = len(p.log())
        since = int(time.monotonic() * 1000)
        self.desktop.xdotool("mousemove", "--window", win, x, y, "click", "1")
        changed = re.escape(f'HISTORY: "{recording}" changed since it was recorded')
        p.wait_log(f"^{changed}$", start=mark, timeout=20)
        # The recording was hashed on a worker: the window kept answering, and only the changed file is named.
        time.sleep(0.5)
        self.assertLess(p.worst_lag_since(since), 1000, p.lags_since(since))
        self.assertEqual(p.count_log(r"^HISTORY: \".*\" changed since it was recorded$"), 1)
        self.assertEqual(p.count_log(re.escape(f'HISTORY: "{snapshot}" changed')), 0)
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
