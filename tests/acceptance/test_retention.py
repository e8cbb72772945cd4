# SPDX-License-Identifier: GPL-3.0-or-later
"""Retention: at start the program deletes its own old recordings and snapshots (older than KeepDays, then
the oldest until both folders together fit KeepMB), and nothing else: no file of another name, nothing in a
sub-folder, no file being written, no file behind a symbolic link."""

import os
import re
import sqlite3
import time
import unittest

from harness import ProgramCase, settings_text, wait_for
from test_history import make_history

DAY = 86400
RETENTION_LINE = r"^Retention: deleted (\d+) old recordings and snapshots, (\d+) bytes freed$"


class Retention(ProgramCase):
    def make(self, path, size, age_days):
        with open(path, "wb") as f:
            f.write(b"\0" * size)
        t = time.time() - age_days * DAY
        os.utime(path, (t, t))
        return path

    def test_start_deletes_exactly_the_old_own_files(self):
        rec = os.path.join(self.root, "rec")
        snap = os.path.join(self.root, "snap")
        os.makedirs(os.path.join(rec, "sub"))
        os.makedirs(snap)
        kib = 1024
        # Older than 30 days, the program's names: these go.
        old = [
            self.make(os.path.join(rec, "QEL1_2026-01-01 10-00-00.AVI"), 300 * kib, 45),
            self.make(os.path.join(rec, "QEL1_2026-01-01 10-00-00_2.AVI"), 300 * kib, 45),
            self.make(os.path.join(snap, " Gate _2026-01-01 10-00-00.JPG"), 50 * kib, 31),
        ]
        # Newer than 30 days: 4 x 400 KiB are over KeepMB=1 (1024 KiB), so the two oldest of them go too.
        new = [
            self.make(os.path.join(rec, "QEL1_2026-05-01 10-00-00.AVI"), 400 * kib, 5),
            self.make(os.path.join(snap, " Gate _2026-05-02 10-00-00.JPG"), 400 * kib, 4),
            self.make(os.path.join(rec, "QEL1_2026-05-03 10-00-00.AVI"), 400 * kib, 3),
            self.make(os.path.join(snap, " Gate _2026-05-04 10-00-00.JPG"), 400 * kib, 2),
        ]
        # Never touched however old: another name, a sub-folder, a file being written, a link's target.
        outside = self.make(os.path.join(self.root, "QEL1_2026-01-01 09-00-00.AVI"), 10 * kib, 90)
        kept_anyway = [
            self.make(os.path.join(rec, "holiday.AVI"), 10 * kib, 90),
            self.make(os.path.join(snap, "notes.txt"), 10 * kib, 90),
            self.make(os.path.join(rec, "sub", "QEL1_2026-01-01 10-00-00.AVI"), 10 * kib, 90),
            self.make(os.path.join(rec, "QEL1_2026-01-02 10-00-00.AVI.part"), 10 * kib, 90),
            self.make(os.path.join(snap, " Gate _2026-01-02 10-00-00.JPG.aB3xYz"), 10 * kib, 90),
            outside,
        ]
        link = os.path.join(rec, "QEL1_2026-01-01 09-00-00.AVI")
        os.symlink(outside, link)
        os.utime(link, (time.time() - 90 * DAY,) * 2, follow_symlinks=False)

        gate = self.station("Gate")
        p = self.start(settings_text([gate], {"AVIDirectory": rec, "JPGDirectory": snap, "KeepDays": "30",
                                              "KeepMB": "1"}))
        p.wait_ready()
        i = p.wait_log(RETENTION_LINE, timeout=20)
        expected_gone = old + new[:2]
        count, freed = map(int, re.match(RETENTION_LINE, p.log()[i]).groups())
        self.assertEqual(count, len(expected_gone))
        self.assertEqual(freed, (300 + 300 + 50 + 400 + 400) * kib)
        for path in expected_gone:
            self.assertFalse(os.path.lexists(path), path)
        for path in new[2:] + kept_anyway:
            self.assertTrue(os.path.exists(path), path)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(p.count_log(r"^Retention: "), 1)
        self.assertCleanExit(p)

    def test_rows_of_deleted_files_are_marked_whatever_the_folder_spelling(self):
        rec = os.path.join(self.root, "rec")
        os.makedirs(os.path.join(rec, "sub"))
        name = "QEL1_2026-01-01 10-00-00.AVI"
        self.make(os.path.join(rec, name), 1024, 45)
        data = os.path.join(self.root, "data")
        os.makedirs(data)
        history = os.path.join(data, "QELPanelHistory.sqlite")
        make_history(history, [("call-1", "Gate", "answered")])
        db = sqlite3.connect(history)
        db.execute("UPDATE events SET recording = ?", (os.path.join(rec, name),))
        db.commit()
        db.close()
        gate = self.station("Gate")
        # The folder set with a trailing '/' and a detour through "..".
        p = self.start(settings_text([gate], {"AVIDirectory": rec + "/sub/../", "KeepDays": "30"}))
        p.wait_ready()
        p.wait_log(RETENTION_LINE, timeout=20)
        self.assertFalse(os.path.exists(os.path.join(rec, name)))

        def marked():
            db = sqlite3.connect(f"file:{history}?mode=ro", uri=True)
            try:
                return db.execute("SELECT recording_deleted FROM events").fetchall() == [(1,)]
            finally:
                db.close()
        self.assertTrue(wait_for(marked, 10), "the history's row was not marked deleted")
        self.assertCleanExit(p)

    def test_no_limits_keep_everything(self):
        rec = os.path.join(self.root, "rec")
        os.makedirs(rec)
        old = self.make(os.path.join(rec, "QEL1_2020-01-01 10-00-00.AVI"), 2 * 1024 * 1024, 2000)
        gate = self.station("Gate")
        p = self.start(settings_text([gate], {"AVIDirectory": rec}))
        p.wait_ready()
        p.wait_log(r"^QEL1: VIDEO: Video thread state changed to:1$", timeout=20)
        time.sleep(1)
        self.assertTrue(os.path.exists(old))
        self.assertEqual(p.count_log(r"^Retention: "), 0)
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
