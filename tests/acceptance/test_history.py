# SPDX-License-Identifier: GPL-3.0-or-later
"""The visitor history through the built program: calls rung by a station's own linphonec (answered,
declined, given up, unanswered), a call from the panel's call button, a lock opened and a manual snapshot
become rows of QELPanelHistory.sqlite, which `qelpanel --export-history` writes as CSV without a display,
while the program runs and after it ended. A damaged history file is set aside and a new one begun."""

import csv
import hashlib
import io
import os
import re
import signal
import sqlite3
import subprocess
import time
import unittest

from harness import BIN, ProgramCase, answer_question, settings_text, wait_for
import test_storage as storage
import test_tray  # the module, not its cases: importing a case class would run it with this module
# Panel 1 (one-window layout) at (-1, 26); its button bar at the panel's bottom (y 289 .. 351):
# CameraButton x 110 .. 172, IncomingCallButton x 174 .. 256, Lock1Button x 262 .. 352.
PANEL1_CAMERA = (140, 26 + 289 + 40)
PANEL1_CALL = (214, 26 + 289 + 40)
PANEL1_LOCK1 = (307, 26 + 289 + 40)
# The title bar of the one-window layout: the history button left of the settings, minimise and close
# hot spots.
HISTORY_BUTTON = (373, 12)
MINIMIZE_HOT_SPOT = (423, 12)
COLUMNS = ["time", "station", "event", "outcome", "duration_s", "workstation", "snapshot", "recording"]
NOBODY = 65534
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")


def export(program, *args):
    """Runs `qelpanel --export-history` on the program's data folder without a display; returns the rows."""
    out = os.path.join(program.root, f"export-{time.monotonic_ns()}.csv")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(QELPANEL_DATA_DIR=program.data, QELPANEL_DOCUMENTS_DIR=program.docs)
    r = subprocess.run([os.path.join(BIN, "qelpanel"), "--export-history", out, *args], env=env,
                       capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        raise AssertionError(f"export exit {r.returncode}: {r.stdout} {r.stderr}")
    with open(out, "rb") as f:
        data = f.read()
    text = data.decode("utf-8")
    rows = list(csv.reader(io.StringIO(text, newline="")))
    if rows[0] != COLUMNS:
        raise AssertionError(f"header {rows[0]}")
    return [dict(zip(COLUMNS, row)) for row in rows[1:]]


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def kept_recording_hashes(program):
    """(recording, recording_sha256) of every row with a recording, read beside the running program."""
    path = os.path.join(program.data, "QELPanelHistory.sqlite")
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        return db.execute("SELECT recording, recording_sha256 FROM events WHERE recording != ''").fetchall()
    finally:
        db.close()


def log_line(program, index):
    return program.log()[index]


class HistoryCase(ProgramCase):
    def setUp(self):
        super().setUp()
        # The station's telephone on its own address and the SIP port, so the panel's call button (which
        # dials the station's address) reaches it, and its calls name the panel by address.
        self.door = self.station("Entrance", address="127.0.0.3", sip_port=5060, sip_address="127.0.0.3",
                                 args=["--sip-account", "103", "--time-before-call", "5"])

    as_user = False  # run the program as the unprivileged user "nobody" (the test runs as root)
    wrap = ()  # a command that runs the program (see harness.Program)

    def start_program(self, extra=None):
        values = {"SaveToJPG": "1", "WorkstationName": "Desk A"}
        values.update(extra or {})
        started = time.monotonic()
        wrap = tuple(self.wrap)
        if self.as_user:
            os.chmod(self.root, 0o755)
            for sub in ("data", "docs"):
                os.makedirs(os.path.join(self.root, sub), exist_ok=True)
                os.chown(os.path.join(self.root, sub), NOBODY, NOBODY)
            wrap = wrap + ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups")
        p = self.start(settings_text([self.door], values), wrap=wrap)
        p.wait_ready()
        p.wait_log(r"^QEL1: MJPEG: send question GET")
        wait_for(lambda: p.note_engines() or p.engines, 10)
        # The program takes panel 1's ring time (5 + 10 s) over every 10 s after its start.
        time.sleep(max(2.0, 11 - (time.monotonic() - started)))
        return p

    def ring(self, p):
        self.assertTrue(self.door.control("/sim/call?state=O")["dialled"])
        boxes = wait_for(p.question_windows, 15)
        self.assertTrue(boxes, "the incoming-call question did not show")
        return boxes[0]

    def answer(self, box, yes):
        answer_question(self.desktop, box, "alt+y" if yes else "alt+n")

    def sip(self):
        return self.door.state()["sip"]

    def idle(self):
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "idle", 15), self.sip())

    def history_line(self, p, event, outcome, start):
        return p.wait_log(rf'^HISTORY: {event} {outcome} "Entrance" \d+ s$', timeout=40, start=start)


class History(HistoryCase):
    def test_calls_lock_and_snapshot_are_rows_of_the_history_and_its_export(self):
        p = self.start_program()

        # Answered, talked for about 3 s; snapshot and recording of the call.
        mark = len(p.log())
        box = self.ring(p)
        p.wait_log(r'^LINPHONE: incoming call \d+ from "Entrance"$', start=mark)
        self.answer(box, yes=True)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "connected", 10), self.sip())
        time.sleep(3)
        self.assertTrue(self.door.control("/sim/hangup")["hung_up"])
        self.history_line(p, "incoming_call", "answered", mark)
        saved = p.wait_log(r"^Save AVI to .*\.AVI$", start=mark, timeout=20)
        recording = log_line(p, saved)[len("Save AVI to "):]
        snapshot = re.match(r'^QEL1: Save snapshot to "(.*)$',
                            log_line(p, p.wait_log(r"^QEL1: Save snapshot to", start=mark))).group(1)
        self.idle()

        # Declined.
        mark = len(p.log())
        self.answer(self.ring(p), yes=False)
        self.history_line(p, "incoming_call", "declined", mark)
        self.idle()

        # The visitor gives up while it rings.
        mark = len(p.log())
        self.ring(p)
        time.sleep(1)
        self.assertTrue(self.door.control("/sim/hangup")["hung_up"])
        self.history_line(p, "incoming_call", "gave_up", mark)
        self.idle()

        # Nobody answers: the question closes after 5 + 10 s.
        mark = len(p.log())
        self.ring(p)
        self.assertIsNotNone(wait_for(lambda: not p.question_windows(), 30), "question never closed")
        self.history_line(p, "incoming_call", "unanswered", mark)
        self.idle()

        # The panel's call button dials the station, which answers after 1 s; hung up after 2 s of talk.
        mark = len(p.log())
        self.desktop.click(p.main_window(), *PANEL1_CALL)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "connected", 15), self.sip())
        time.sleep(2)
        self.assertTrue(self.door.control("/sim/hangup")["hung_up"])
        self.history_line(p, "outgoing_call", "answered", mark)
        self.idle()

        # Lock 1, confirmed by the station's relay event; a manual snapshot.
        mark = len(p.log())
        self.desktop.click(p.main_window(), *PANEL1_LOCK1)
        self.history_line(p, "lock_opened", "lock1", mark)
        mark = len(p.log())
        self.desktop.click(p.main_window(), *PANEL1_CAMERA)
        self.history_line(p, "snapshot", "saved", mark)
        manual = re.match(r'^QEL1: Save snapshot to "(.*)$',
                          log_line(p, p.wait_log(r"^QEL1: Save snapshot to", start=mark))).group(1)

        def check(rows):
            got = [(r["event"], r["outcome"]) for r in rows]
            self.assertEqual(got, [("incoming_call", "answered"), ("incoming_call", "declined"),
                                   ("incoming_call", "gave_up"), ("incoming_call", "unanswered"),
                                   ("outgoing_call", "answered"), ("lock_opened", "lock1"),
                                   ("snapshot", "saved")])
            for r in rows:
                self.assertRegex(r["time"], TIME)
                self.assertEqual((r["station"], r["workstation"]), ("Entrance", "Desk A"))
            self.assertTrue(2 <= int(rows[0]["duration_s"]) <= 6, rows[0])
            self.assertEqual((rows[0]["snapshot"], rows[0]["recording"]), (snapshot, recording))
            self.assertTrue(os.path.isfile(rows[0]["recording"]) and os.path.isfile(rows[0]["snapshot"]))
            for r in rows[1:4]:
                self.assertEqual((r["duration_s"], r["snapshot"], r["recording"]), ("0", "", ""), r)
            self.assertTrue(1 <= int(rows[4]["duration_s"]) <= 5, rows[4])
            self.assertEqual(rows[6]["snapshot"], manual)
            times = [r["time"] for r in rows]
            self.assertEqual(times, sorted(times))

        # The lock's row waits for the relay's confirmation; the last rows are written within a moment.
        rows = wait_for(lambda: (lambda r: r if len(r) == 7 else None)(export(p)), 10)
        self.assertIsNotNone(rows, export(p))
        check(rows)

        # Ctrl+H opens the history window, which lists the rows newest first.
        mark = len(p.log())
        p.open_history()
        listed = log_line(p, p.wait_log(r"^HISTORY: window lists ", start=mark))
        self.assertRegex(listed, r"^HISTORY: window lists 7 rows: snapshot/saved lock_opened/lock1 "
                                 r"outgoing_call/answered incoming_call/unanswered incoming_call/gave_up "
                                 r"incoming_call/declined incoming_call/answered \(first row at")
        x, y, step = map(int, re.search(r"first row at (\d+),(\d+), (\d+) px each", listed).groups())
        windows = wait_for(lambda: self.desktop.windows("^History$"), 5)
        self.assertTrue(windows, "no window titled History")
        win = windows[0]

        def double_click(row):
            self.desktop.xdotool("mousemove", "--window", win, x, y + row * step, "click", "--repeat", "2",
                                 "--delay", "60", "1")

        # The answered call's recording plays at its true speed, every frame drawn.
        mark = len(p.log())
        double_click(6)
        playing = log_line(p, p.wait_log(r'^HISTORY: playing "', start=mark))
        self.assertIn(recording, playing)
        frames, ms = re.search(r": (\d+) frames, ([\d.]+) ms each, BGR$", playing).groups()
        played = log_line(p, p.wait_log(r'^HISTORY: played "', start=mark, timeout=60))
        drawn, seconds = re.search(r": (\d+) frames drawn in ([\d.]+) s$", played).groups()
        expected = int(frames) * float(ms) / 1000
        self.assertGreater(int(frames), 10)
        self.assertGreaterEqual(int(drawn), int(frames) * 0.9, played)
        self.assertTrue(expected * 0.9 <= float(seconds) <= expected * 1.2 + 0.3, (played, expected))

        # The title bar's history button brings the window up as well.
        # (Minimised first: it stays above the main window, which it belongs to.)
        self.desktop.xdotool("windowminimize", "--sync", win)
        mark = len(p.log())
        self.desktop.click(p.main_window(), *HISTORY_BUTTON)
        p.wait_log(r"^HISTORY: window lists 7 rows", start=mark)
        self.assertTrue(wait_for(lambda: self.desktop.map_state(win) == "IsViewable", 5), "not brought back")

        # The manual snapshot opens at its full size; once its file is gone the window says so.
        mark = len(p.log())
        double_click(0)
        p.wait_log(r'^HISTORY: snapshot ".*" shown at 640x480$', start=mark)
        os.remove(manual)
        mark = len(p.log())
        double_click(0)
        p.wait_log(r'^HISTORY: ".*" is gone$', start=mark)
        self.assertCleanExit(p)
        after = export(p)
        check(after)
        self.assertEqual(after, rows)
        today = time.strftime("%Y-%m-%d")
        self.assertEqual(export(p, "--since", today, "--until", today), rows)
        self.assertEqual(export(p, "--until", "2000-01-01"), [])
        # The lock was confirmed by the station (not in the CSV; the database says so).
        self.assertEqual(self.door.state()["relay_pulses"]["relay1"], 1)
        self.assertEqual(p.count_log(r"HISTORY: ERROR"), 0)


class CloseDuringCall(HistoryCase):
    def test_a_call_connected_at_close_is_a_row_with_its_files(self):
        p = self.start_program()
        mark = len(p.log())
        self.answer(self.ring(p), yes=True)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "connected", 10), self.sip())
        p.wait_log(r"^QEL1: AVI: record started$", start=mark)
        snapshot = re.match(r'^QEL1: Save snapshot to "(.*)$',
                            log_line(p, p.wait_log(r"^QEL1: Save snapshot to", start=mark))).group(1)
        time.sleep(3)
        p.proc.send_signal(signal.SIGTERM)
        self.assertCleanExit(p, sig=None)
        # The row is made at the close, before the engine goes; its recording is saved after the event loop.
        row_line = self.history_line(p, "incoming_call", "answered", mark)
        saved = p.wait_log(r"^Save AVI to .*\.AVI$", start=mark, timeout=1)
        self.assertLess(row_line, p.log().index("*************  STOP  *******************"))
        recording = log_line(p, saved)[len("Save AVI to "):]
        rows = [r for r in export(p) if r["event"] == "incoming_call"]
        self.assertEqual(len(rows), 1, rows)
        row = rows[0]
        self.assertEqual(row["outcome"], "answered")
        self.assertGreaterEqual(int(row["duration_s"]), 2)
        self.assertEqual(row["recording"], recording)
        self.assertEqual(row["snapshot"], snapshot)
        self.assertTrue(os.path.isfile(recording))

    def test_a_call_ringing_at_close_is_a_row(self):
        p = self.start_program()
        mark = len(p.log())
        self.ring(p)
        time.sleep(1)
        p.proc.send_signal(signal.SIGTERM)
        self.assertCleanExit(p, sig=None)
        self.history_line(p, "incoming_call", "unanswered", mark)
        rows = [r for r in export(p) if r["event"] == "incoming_call"]
        self.assertEqual([(r["outcome"], r["duration_s"]) for r in rows], [("unanswered", "0")])


class Review(HistoryCase):
    def open_history(self, p):
        mark = len(p.log())
        p.open_history()
        shape = log_line(p, p.wait_log(r"^HISTORY: window \d+x\d+, columns ", start=mark))
        listed = log_line(p, p.wait_log(r"^HISTORY: window lists ", start=mark))
        win = wait_for(lambda: self.desktop.windows("^History$"), 5)
        self.assertTrue(win, "no window titled History")
        return win[0], shape, listed

    def test_a_selected_row_shows_its_picture_every_column_is_in_view_and_the_layout_is_kept(self):
        p = self.start_program()
        p.wait_log(r"^QEL1: VIDEO: snapshot button shown$", 20)
        p.wait_log(r"^QEL1: EVENTS: lock buttons shown$", 20)
        mark = len(p.log())
        self.desktop.click(p.main_window(), *PANEL1_LOCK1)
        self.history_line(p, "lock_opened", "lock1", mark)
        mark = len(p.log())
        self.desktop.click(p.main_window(), *PANEL1_CAMERA)
        self.history_line(p, "snapshot", "saved", mark)

        win, shape, listed = self.open_history(p)
        # At its first size the table shows every column, the viewer beside it, on a 1280 px wide screen.
        self.assertRegex(shape, r": every column in view, find field at \d+,\d+$")
        width = int(re.search(r"^HISTORY: window (\d+)x", shape).group(1))
        self.assertLessEqual(width, 1280)
        self.assertRegex(listed, r"^HISTORY: window lists 2 rows: snapshot/saved lock_opened/lock1 ")
        x, y, step = map(int, re.search(r"first row at (\d+),(\d+), (\d+) px each", listed).groups())
        # One click on a row (no double click) shows its snapshot.
        self.desktop.xdotool("mousemove", "--window", win, x, y + step, "click", "1")
        time.sleep(0.3)
        mark = len(p.log())
        self.desktop.xdotool("mousemove", "--window", win, x, y, "click", "1")
        p.wait_log(r'^HISTORY: snapshot ".*\.JPG" shown at 640x480$', start=mark)

        # A new size and a filter; the next run opens the window as it was left.
        self.desktop.xdotool("windowsize", "--sync", win, 1100, 560)
        fx, fy = map(int, re.search(r"find field at (\d+),(\d+)$", shape).groups())
        self.desktop.xdotool("mousemove", "--window", win, fx, fy, "click", "1")
        self.desktop.xdotool("type", "--delay", "30", "zzz")
        time.sleep(0.5)
        self.assertCleanExit(p)
        self.assertTrue(os.path.isfile(os.path.join(p.data, "QELPanelHistoryWindow.ini")))

        p = self.start_program()
        win, shape, listed = self.open_history(p)
        self.assertRegex(shape, r"^HISTORY: window 1100x560, ")
        self.assertRegex(listed, r"^HISTORY: window lists 0 rows")
        self.assertCleanExit(p)


class DamagedHistory(HistoryCase):
    def check_set_aside_and_next_call_recorded(self, make):
        data = os.path.join(self.root, "data")
        os.makedirs(data, exist_ok=True)
        path = os.path.join(data, "QELPanelHistory.sqlite")
        original = make(path)
        p = self.start_program()
        p.wait_log(r'^HISTORY: ERROR cannot use ".*QELPanelHistory\.sqlite" .* set aside as ".*'
                   r'QELPanelHistory\.sqlite\.damaged-\d{8}-\d{6}"', timeout=20)
        aside = [f for f in os.listdir(data) if re.match(r"^QELPanelHistory\.sqlite\.damaged-\d{8}-\d{6}$", f)]
        self.assertEqual(len(aside), 1, os.listdir(data))
        os.chmod(os.path.join(data, aside[0]), 0o600)
        with open(os.path.join(data, aside[0]), "rb") as f:
            self.assertEqual(f.read(), original)
        mark = len(p.log())
        self.ring(p)
        time.sleep(1)
        self.assertTrue(self.door.control("/sim/hangup")["hung_up"])
        self.history_line(p, "incoming_call", "gave_up", mark)
        rows = wait_for(lambda: export(p) or None, 10)
        self.assertEqual([(r["event"], r["outcome"]) for r in rows], [("incoming_call", "gave_up")])
        self.assertCleanExit(p)

    def test_random_bytes(self):
        def make(path):
            data = os.urandom(64 * 1024)
            with open(path, "wb") as f:
                f.write(data)
            return data
        self.check_set_aside_and_next_call_recorded(make)



# The history's tables as the program makes them (schema version 3), for a history made before a case.
SCHEMA = [
    "CREATE TABLE events (id TEXT PRIMARY KEY NOT NULL, time_ms INTEGER NOT NULL, station TEXT NOT NULL, "
    "event TEXT NOT NULL, outcome TEXT NOT NULL, duration_s INTEGER NOT NULL DEFAULT 0, workstation TEXT NOT "
    "NULL, snapshot TEXT NOT NULL DEFAULT '', recording TEXT NOT NULL DEFAULT '', confirmed INTEGER NOT NULL "
    "DEFAULT 0, snapshot_deleted INTEGER NOT NULL DEFAULT 0, recording_deleted INTEGER NOT NULL DEFAULT 0, "
    "local_rev INTEGER NOT NULL DEFAULT 1, sent_rev INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX events_time ON events (time_ms, id)",
    "CREATE INDEX events_station ON events (station, time_ms)",
    "CREATE INDEX events_unsent ON events (time_ms, id) WHERE local_rev > sent_rev",
    "CREATE TABLE shared_position (server TEXT PRIMARY KEY NOT NULL, seq INTEGER NOT NULL)",
    "PRAGMA user_version=3",
]


def make_history(path, rows):
    """A cleanly closed WAL history holding rows [(id, station, outcome)] (no -wal or -shm left)."""
    import sqlite3
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    for statement in SCHEMA:
        db.execute(statement)
    for n, (ident, station, outcome) in enumerate(rows):
        db.execute("INSERT INTO events (id, time_ms, station, event, outcome, duration_s, workstation) "
                   "VALUES (?, ?, ?, 'incoming_call', ?, 4, 'Desk A')",
                   (ident, 1_700_000_000_000 + n * 1000, station, outcome))
    db.commit()
    db.close()
    assert not os.path.exists(path + "-shm") and not os.path.exists(path + "-wal")


class HistoryFaults(HistoryCase):
    """A passing fault (a full disk, a file the program may not read) keeps the history file and its rows:
    the writer keeps the events and tries again, the window says that the history cannot be read now, and
    once the fault is gone every row is there."""

    OLD_ROWS = [("old-1", "Gate", "answered"), ("old-2", "Back door", "declined")]

    def open_window(self, p):
        mark = len(p.log())
        p.open_history()
        return mark

    def damaged(self, names):
        return [f for f in names if ".damaged-" in f]

    def test_a_full_disk_at_start_keeps_the_history(self):
        data = os.path.join(self.root, "data")
        os.makedirs(data + ".real")
        os.makedirs(data)
        make_history(os.path.join(data, "QELPanelHistory.sqlite"), self.OLD_ROWS)
        # The data folder is a 4 MiB file system holding a copy of its files, filled to the last block
        # before the program starts; the log file stays the real one (bound over its copy).
        script = ('set -e; h="$0.real"; mount --bind "$0" "$h"; touch "$h/QELPanel.log"; '
                  'mount -t tmpfs -o size=4m tmpfs "$0"; cp -a "$h"/. "$0"/; '
                  'mount --bind "$h/QELPanel.log" "$0/QELPanel.log"; '
                  'dd if=/dev/zero of="$0/filler.bin" bs=4096 2>/dev/null || true; exec "$@"')
        self.wrap = ["unshare", "-m", "sh", "-c", script, data]
        p = self.start_program()
        self.assertEqual(storage.free_bytes(p, data), 0)
        # An event while the disk is full (a lock opened: the SIP engine cannot start without room for its
        # configuration): kept by the writer, which says once why it cannot write.
        p.wait_log(r"^QEL1: EVENTS: lock buttons shown$", 20)
        mark = len(p.log())
        self.desktop.click(p.main_window(), *PANEL1_LOCK1)
        self.history_line(p, "lock_opened", "lock1", mark)
        p.wait_log(r"^HISTORY: ERROR open failed \(.*\); \d+ events kept, tried again until it works$", start=mark)
        mark = self.open_window(p)
        p.wait_log(r"^HISTORY: window: the history cannot be read now \(", start=mark)
        self.assertFalse(self.damaged(storage.listing(p, data)), storage.listing(p, data))
        time.sleep(4)
        self.assertEqual(p.count_log(r"^HISTORY: ERROR open failed"), 1)

        # Room is back: the writer opens the same file and stores the event; the window lists every row.
        mark = len(p.log())
        storage.leave_free(p, data, None)
        p.wait_log(r"^HISTORY: writing again after \d+ failed tries, \d+ events waiting$", start=mark, timeout=45)
        p.wait_log(r"^HISTORY: window: the history can be read again$", start=mark, timeout=10)
        p.wait_log(r"^HISTORY: window lists 3 rows: lock_opened/lock1 incoming_call/declined "
                   r"incoming_call/answered ", start=mark, timeout=10)
        self.assertFalse(self.damaged(storage.listing(p, data)), storage.listing(p, data))
        out = os.path.join(self.root, "export.csv")
        storage.in_namespace(p, "env", f"QELPANEL_DATA_DIR={data}", f"QELPANEL_DOCUMENTS_DIR={p.docs}",
                             "QT_QPA_PLATFORM=offscreen", os.path.join(BIN, "qelpanel"), "--export-history", out)
        with open(out, encoding="utf-8", newline="") as f:
            rows = [dict(zip(COLUMNS, r)) for r in list(csv.reader(f))[1:]]
        self.assertEqual([(r["station"], r["outcome"]) for r in rows],
                         [("Gate", "answered"), ("Back door", "declined"), ("Entrance", "lock1")])
        self.assertCleanExit(p)

    def test_a_history_the_program_may_not_read_is_kept_until_it_can(self):
        # Run as an unprivileged user (root reads any file): the history file is root's, mode 0600.
        self.as_user = os.geteuid() == 0
        data = os.path.join(self.root, "data")
        os.makedirs(data)
        path = os.path.join(data, "QELPanelHistory.sqlite")
        make_history(path, self.OLD_ROWS)
        with open(path, "rb") as f:
            original = f.read()
        os.chmod(path, 0o600 if os.geteuid() == 0 else 0)
        p = self.start_program()
        mark = len(p.log())
        self.ring(p)
        time.sleep(1)
        self.assertTrue(self.door.control("/sim/hangup")["hung_up"])
        self.history_line(p, "incoming_call", "gave_up", mark)
        p.wait_log(r"^HISTORY: ERROR open failed \(.*\); \d+ events kept", start=mark)
        self.assertFalse(self.damaged(os.listdir(data)), os.listdir(data))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), original)
        # The file becomes the program's: the waiting event joins the rows that were there.
        mark = len(p.log())
        if os.geteuid() == 0:
            os.chown(path, NOBODY, NOBODY)
        else:
            os.chmod(path, 0o600)
        p.wait_log(r"^HISTORY: writing again after \d+ failed tries, \d+ events waiting$", start=mark, timeout=45)
        rows = export(p)
        self.assertEqual([(r["station"], r["outcome"]) for r in rows],
                         [("Gate", "answered"), ("Back door", "declined"), ("Entrance", "gave_up")])
        self.assertFalse(self.damaged(os.listdir(data)), os.listdir(data))
        self.assertCleanExit(p)


class RowFiles(HistoryCase):
    def test_the_window_opens_only_regular_files_in_its_folders_and_never_freezes(self):
        # Rows (as another workstation or a damaged file could name them): a FIFO in the snapshot folder, a
        # file outside the folders, and a snapshot inside.
        snaps = os.path.join(self.root, "snaps")
        os.makedirs(snaps)
        fifo = os.path.join(snaps, "Gate_2026-01-01 10-00-00.JPG")
        os.mkfifo(fifo)
        outside = os.path.join(self.root, "Gate_2026-01-01 10-00-01.JPG")
        inside = os.path.join(snaps, "Gate_2026-01-01 10-00-02.JPG")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "color=red:s=32x24", "-frames:v",
                        "1", inside], check=True, timeout=30)
        with open(inside, "rb") as src, open(outside, "wb") as dst:
            dst.write(src.read())
        data = os.path.join(self.root, "data")
        os.makedirs(data)
        history = os.path.join(data, "QELPanelHistory.sqlite")
        make_history(history, [("fifo", "Gate", "saved"), ("outside", "Gate", "saved"), ("inside", "Gate", "saved")])
        db = sqlite3.connect(history)
        for ident, path in (("fifo", fifo), ("outside", outside), ("inside", inside)):
            db.execute("UPDATE events SET event = 'snapshot', snapshot = ? WHERE id = ?", (path, ident))
        db.commit()
        db.close()
        p = self.start_program({"JPGDirectory": snaps})
        mark = len(p.log())
        p.open_history()
        listed = log_line(p, p.wait_log(r"^HISTORY: window lists 3 rows: ", start=mark))
        x, y, h = map(int, re.search(r"first row at (\d+),(\d+), (\d+) px each", listed).groups())
        win = wait_for(lambda: self.desktop.windows("^History$"), 5)[0]
        # Newest first: inside, outside, the FIFO.
        for row, expected in ((2, r'^HISTORY: ERROR not opened ".*": not a regular file$'),
                              (1, r'^HISTORY: ERROR not opened ".*": outside the recording and snapshot '
                                  r'folders$'),
                              (0, r'^HISTORY: snapshot ".*" shown at 32x24$')):
            since = int(time.monotonic() * 1000)
            mark = len(p.log())
            self.desktop.xdotool("mousemove", "--window", win, x, y + row * h, "click", "--repeat", "2",
                                 "--delay", "60", "1")
            p.wait_log(expected, start=mark, timeout=10)
            # The GUI thread never waited on the file.
            time.sleep(0.5)
            self.assertLess(p.worst_lag_since(since), 1000, p.lags_since(since))
        self.assertCleanExit(p)


class FormulaStationName(HistoryCase):
    """A station's name comes from the station (NET_HOSTNAME): one named like a spreadsheet formula is
    exported as text."""

    def setUp(self):
        ProgramCase.setUp(self)
        self.door = self.station("=1+2", address="127.0.0.3", sip_port=5060, sip_address="127.0.0.3",
                                 args=["--sip-account", "103", "--time-before-call", "5"])

    def test_a_station_named_like_a_formula_is_exported_as_text(self):
        p = self.start_program()
        mark = len(p.log())
        self.ring(p)
        time.sleep(1)
        self.assertTrue(self.door.control("/sim/hangup")["hung_up"])
        p.wait_log(r'^HISTORY: incoming_call gave_up "=1\+2" \d+ s$', timeout=40, start=mark)
        rows = wait_for(lambda: export(p) or None, 10)
        self.assertEqual([(r["station"], r["outcome"]) for r in rows], [("'=1+2", "gave_up")])
        out = os.path.join(self.root, "raw.csv")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env.update(QELPANEL_DATA_DIR=p.data, QELPANEL_DOCUMENTS_DIR=p.docs)
        subprocess.run([os.path.join(BIN, "qelpanel"), "--export-history", out], env=env, check=True, timeout=20)
        with open(out, "rb") as f:
            line = f.read().split(b"\r\n")[1]
        self.assertIn(b",'=1+2,incoming_call,gave_up,", line)
        self.assertCleanExit(p)


class MjpgPlayback(HistoryCase):
    def test_a_station_picture_recording_plays_in_the_window(self):
        p = self.start_program({"RecordFormat": "1"})
        mark = len(p.log())
        self.answer(self.ring(p), yes=True)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "connected", 10), self.sip())
        time.sleep(3)
        self.assertTrue(self.door.control("/sim/hangup")["hung_up"])
        recording = log_line(p, p.wait_log(r"^Save AVI to .*\.AVI$", start=mark, timeout=20))[len("Save AVI to "):]
        self.history_line(p, "incoming_call", "answered", mark)
        wait_for(lambda: export(p) and export(p)[0]["recording"] or None, 10)
        mark = len(p.log())
        p.open_history()
        listed = log_line(p, p.wait_log(r"^HISTORY: window lists 1 rows: incoming_call/answered", start=mark))
        x, y = map(int, re.search(r"first row at (\d+),(\d+),", listed).groups())
        win = wait_for(lambda: self.desktop.windows("^History$"), 5)[0]
        self.desktop.xdotool("mousemove", "--window", win, x, y, "click", "--repeat", "2", "--delay", "60", "1")
        playing = log_line(p, p.wait_log(r'^HISTORY: playing "', start=mark))
        self.assertIn(recording, playing)
        frames, ms = re.search(r": (\d+) frames, ([\d.]+) ms each, JPEG$", playing).groups()
        played = log_line(p, p.wait_log(r'^HISTORY: played "', start=mark, timeout=60))
        drawn, seconds = re.search(r": (\d+) frames drawn in ([\d.]+) s$", played).groups()
        expected = int(frames) * float(ms) / 1000
        # The station's pictures of about 3 s, played in about as long as they were recorded.
        self.assertTrue(2 <= expected <= 6, playing)
        self.assertGreaterEqual(int(drawn), int(frames) * 0.9, played)
        self.assertTrue(expected * 0.9 <= float(seconds) <= expected * 1.2 + 0.3, (played, expected))
        self.assertCleanExit(p)


class TrayMenu(HistoryCase):
    wm = "tray"

    def test_the_tray_icons_menu_opens_the_history(self):
        p = self.start_program()
        # Into the tray by the minimise hot spot.
        mark = len(p.log())
        self.desktop.click(p.main_window(), *MINIMIZE_HOT_SPOT)
        p.wait_log(r"^Minimize Application$", start=mark)
        icon = wait_for(lambda: test_tray.WithTray.tray_icon(self), 10)
        self.assertIsNotNone(icon, "no tray icon")
        mark = len(p.log())
        shown = set(self.desktop.xdotool("search", "--onlyvisible", "--pid", p.proc.pid, check=False))
        self.desktop.xdotool("mousemove", "--window", icon, 10, 10, "click", "3")
        menu = wait_for(lambda: set(self.desktop.xdotool("search", "--onlyvisible", "--pid", p.proc.pid,
                                                         check=False)) - shown, 10)
        self.assertTrue(menu, "the tray icon's menu did not open")
        self.desktop.xdotool("key", "Down", "Return")
        p.wait_log(r"^HISTORY: window lists 0 rows", start=mark)
        self.assertTrue(wait_for(lambda: self.desktop.windows("^History$"), 5), "no window titled History")
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
