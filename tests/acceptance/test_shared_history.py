# SPDX-License-Identifier: GPL-3.0-or-later
"""The shared history through the built program: two workstations (each on its own display, in its own data
folder, with its own WorkstationName) write their history to one PostgreSQL server (started here: initdb and
pg_ctl as the user nobody, on 127.0.0.1). A lock opened at one is listed at the other within 2 s (its log, its
history window, its --export-history from the server). While the server is stopped, a visitor's call is
answered at one and locks are opened at both; all of it is kept locally; once it is back every one of them is on the server exactly once, each workstation said the
outage once and the return once, and the password is in no log. With the server stopped, --export-history
writes the workstation's own copy, warns and exits with 3.

QEL_PG_OUTAGE_SECONDS sets how long the server is stopped (default 20)."""

import csv
import io
import os
import re
import sqlite3
import subprocess
import time
import unittest
import urllib.parse

from harness import BIN, ProgramCase, answer_question, settings_text, wait_for
from pgserver import PASSWORD, PgServer

# Panel 1 of the one-window layout at (-1, 26); Lock1Button x 262 .. 352 in its button bar (y 289 .. 351).
PANEL1_LOCK1 = (307, 26 + 289 + 40)
# The history button in the title bar of the one-window layout.
HISTORY_BUTTON = (373, 12)
COLUMNS = ["time", "station", "event", "outcome", "duration_s", "workstation", "snapshot", "recording"]
OUTAGE_S = float(os.environ.get("QEL_PG_OUTAGE_SECONDS", "20"))
LOCK_LINE = r'^HISTORY: lock_opened lock1 "Entrance" 0 s$'


def export(program):
    """`qelpanel --export-history` of the workstation, without a display: (exit status, rows, stdout+stderr)."""
    out = os.path.join(program.root, f"export-{time.monotonic_ns()}.csv")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(QELPANEL_DATA_DIR=program.data, QELPANEL_DOCUMENTS_DIR=program.docs)
    r = subprocess.run([os.path.join(BIN, "qelpanel"), "--export-history", out], env=env, capture_output=True,
                       text=True, timeout=30)
    rows = []
    if os.path.exists(out):
        with open(out, encoding="utf-8", newline="") as f:
            rows = list(csv.reader(io.StringIO(f.read(), newline="")))
        if rows[0] != COLUMNS:
            raise AssertionError(f"header {rows[0]}")
        rows = [dict(zip(COLUMNS, row)) for row in rows[1:]]
    return r.returncode, rows, r.stdout + r.stderr


def local_ids(program, workstation):
    """The ids of the workstation's own events in its local history file."""
    db = sqlite3.connect(f"file:{os.path.join(program.data, 'QELPanelHistory.sqlite')}?mode=ro", uri=True)
    try:
        return sorted(r[0] for r in db.execute("SELECT id FROM events WHERE workstation = ?", (workstation,)))
    finally:
        db.close()


class SharedHistory(ProgramCase):
    def setUp(self):
        super().setUp()
        self.pg = PgServer()
        self.addCleanup(self.pg.close)
        # The station's telephone calls Desk A's linphonec (peer-to-peer on A's address).
        self.door = self.station("Entrance", address="127.0.0.3", sip_port=5060, sip_address="127.0.0.3",
                                 args=["--sip-account", "103", "--sip-target", "sip:qelpanel@127.0.0.11:5060"])
        self.desks = {}
        for name, address in (("Desk A", "127.0.0.11"), ("Desk B", "127.0.0.12")):
            self.desks[name] = self.workstation(name.replace(" ", ""), settings_text([self.door], {
                "WorkstationName": name, "HistoryDatabase": self.pg.url, "SaveToAVI": "0",
                "SipLocalAddress": address, "SipLocalPort": "5060"}))
        shown = re.escape(f"postgresql://qel:********@127.0.0.1:{self.pg.port}/qelhistory")
        for name, p in self.desks.items():
            p.wait_ready()
            p.wait_log(rf'^HISTORY: shared history {shown} in use by workstation "{name}"; 0 events sent$', 30)
            # The station's settings (with its name) have reached the panel.
            p.wait_log(r"^QEL1: EVENTS: some settings apply\.$", 20)
            p.wait_log(r"^QEL1: EVENTS: lock buttons shown$", 20)

    def open_lock(self, p):
        """Clicks lock 1 of the workstation's panel; returns when its history event is logged."""
        mark = len(p.log())
        p.desktop.xdotool("windowactivate", "--sync", p.main_window(), check=False)
        p.desktop.click(p.main_window(), *PANEL1_LOCK1)
        p.wait_log(r"^QEL1: LOCK1: try to unlock", 10, start=mark)
        return p.wait_log(LOCK_LINE, 20, start=mark)

    def answered_call(self, p):
        """The station's visitor calls the workstation, Yes is pressed, they talk 1 s and the visitor hangs up;
        returns when the call's history event is logged."""
        mark = len(p.log())
        p.wait_log(r"linphonec listens on 127\.0\.0\.11 port 5060", 20)
        self.assertTrue(wait_for(lambda: self.door.state()["sip"]["state"] == "idle", 20), self.door.state())
        self.assertTrue(self.door.control("/sim/call?state=O")["dialled"])
        boxes = wait_for(p.question_windows, 15)
        self.assertTrue(boxes, "the incoming-call question did not show")
        answer_question(p.desktop, boxes[0], "alt+y")
        self.assertTrue(wait_for(lambda: self.door.state()["sip"]["state"] == "connected", 10), self.door.state())
        time.sleep(1)  # the talk
        self.assertTrue(self.door.control("/sim/hangup")["hung_up"])
        return p.wait_log(r'^HISTORY: incoming_call answered "Entrance" \d+ s$', 40, start=mark)

    def test_events_reach_the_other_workstation_and_survive_an_outage(self):
        a, b = self.desks["Desk A"], self.desks["Desk B"]
        from_a = r'^HISTORY: shared lock_opened lock1 "Entrance" 0 s from "Desk A" \(([0-9a-f-]{36})\)$'

        # A lock opened at A is at B within 2 s of A's event.
        mark_b = len(b.log())
        self.open_lock(a)
        seen = time.monotonic()
        b.wait_log(from_a, 10, start=mark_b)
        self.assertLess(time.monotonic() - seen, 2.0, "A's event reached B later than 2 s")

        # B's history window lists it; B's export (from the server) has it.
        mark_b = len(b.log())
        b.desktop.click(b.main_window(), *HISTORY_BUTTON)
        at = b.wait_log(r"^HISTORY: window lists ", 15, start=mark_b)
        listed = b.log()[at]
        self.assertRegex(listed, r"^HISTORY: window lists 1 rows: lock_opened/lock1 ")
        # Out of the way of the main window's buttons: minimised, or else moved aside.
        history = wait_for(lambda: b.desktop.windows("^History$"), 5)
        self.assertTrue(history, "no window titled History")
        b.desktop.xdotool("windowminimize", history[0], check=False)
        if not wait_for(lambda: b.desktop.map_state(history[0]) != "IsViewable", 5):
            b.desktop.xdotool("windowmove", history[0], 600, 500, check=False)
        code, rows, text = export(b)
        self.assertEqual(code, 0, text)
        self.assertIn("from the shared history postgresql://qel:********@", text)
        self.assertEqual([(r["workstation"], r["event"], r["outcome"]) for r in rows],
                         [("Desk A", "lock_opened", "lock1")])

        # The server stops; locks are opened at both workstations during the outage.
        self.pg.stop()
        stopped = time.monotonic()
        stopped_ms = int(stopped * 1000)
        counts = {"Desk A": 1, "Desk B": 0}
        mark_b = len(b.log())
        self.answered_call(a)
        counts["Desk A"] += 1
        turn = 0
        while True:
            name = ("Desk A", "Desk B")[turn % 2]
            self.open_lock(self.desks[name])
            counts[name] += 1
            turn += 1
            if turn >= 4 and time.monotonic() - stopped >= OUTAGE_S:
                break
            # Spread the events over the outage.
            time.sleep(max(0.0, min(OUTAGE_S / 4, stopped + OUTAGE_S - time.monotonic())))
        for p in (a, b):
            p.wait_log(r"^HISTORY: shared history \S+ cannot be reached \(.*\); events are kept on this "
                       r"workstation and sent when it is back$", 15)
        outage = time.monotonic() - stopped
        self.pg.start()
        for p in (a, b):
            p.wait_log(r"^HISTORY: shared history \S+ is back after \d+ s; \d+ kept events sent$", 30)

        # The window never waited for the server (the lag probe: its event loop was never held long).
        worst = max(p.worst_lag_since(stopped_ms) for p in (a, b))
        self.assertLess(worst, 500, "the GUI thread was held while the server was away or came back")

        # Every event is on the server exactly once: the ids on the server are the ids each workstation
        # wrote, no more, no fewer.
        def on_server():
            return {name: sorted(r[0] for r in self.pg.sql(
                f"SELECT id FROM history_events WHERE workstation = '{name}'")) for name in counts}
        for name, p in self.desks.items():
            self.assertEqual(len(local_ids(p, name)), counts[name])
        self.assertTrue(wait_for(lambda: all(on_server()[n] == local_ids(self.desks[n], n) for n in counts), 10),
                        f"server {on_server()} / A {local_ids(a, 'Desk A')} / B {local_ids(b, 'Desk B')}")
        total = self.pg.sql("SELECT count(*), count(DISTINCT id) FROM history_events")[0]
        self.assertEqual(total, [str(sum(counts.values()))] * 2)

        # B has all of A's events (its log and its copy), and A all of B's.
        self.assertTrue(wait_for(lambda: b.count_log(from_a) == counts["Desk A"] - 1, 10), counts)
        b.wait_log(r'^HISTORY: shared incoming_call answered "Entrance" \d+ s from "Desk A" ', 10, start=mark_b)
        self.assertTrue(wait_for(lambda: a.count_log(r'^HISTORY: shared lock_opened lock1 "Entrance" 0 s from '
                                                     r'"Desk B"') == counts["Desk B"], 10), counts)
        code, rows, text = export(b)
        self.assertEqual(code, 0, text)
        self.assertEqual(sorted(r["workstation"] for r in rows),
                         sorted(["Desk A"] * counts["Desk A"] + ["Desk B"] * counts["Desk B"]))

        for p in (a, b):
            log = p.log()
            self.assertEqual(sum(1 for m in log if "cannot be reached" in m), 1, "outage logged once")
            self.assertEqual(sum(1 for m in log if "is back after" in m), 1, "return logged once")

        # With the server stopped, the export writes the workstation's own copy (all events), says so, exit 3.
        self.pg.stop()
        code, rows, text = export(b)
        self.assertEqual(code, 3, text)
        self.assertIn("WARNING the shared history postgresql://qel:********@", text)
        self.assertEqual(len(rows), sum(counts.values()))

        for p in (a, b):
            self.assertCleanExit(p)
            with open(p.log_path, "rb") as f:
                raw = f.read()
            with open(p.stderr_path, "rb") as f:
                raw += f.read()
            for secret in (PASSWORD, urllib.parse.quote(PASSWORD, safe="")):
                self.assertNotIn(secret.encode(), raw, "the password is in the log")
        print(f"\noutage {outage:.0f} s; events {counts}; worst lag {worst} ms", flush=True)


class SharedHistoryTls(ProgramCase):
    """TLS to the shared history, as the URL's sslmode and sslrootcert say: a server with a certificate for
    "localhost" signed by a CA of the test's own, another CA that signed nothing of it, and a server without
    TLS. The program logs that the history is in use, or one line that says why it is not."""

    def setUp(self):
        super().setUp()
        self.tls = PgServer(tls=True)
        self.addCleanup(self.tls.close)
        self.plain = PgServer()
        self.addCleanup(self.plain.close)

    def url(self, server, host, query):
        return server.url.replace("@127.0.0.1:", f"@{host}:") + "?" + query

    def run_with(self, url):
        """Starts the program with HistoryDatabase=url; returns it and the shared-history line it logged."""
        p = self.start(settings_text([], {"WorkstationName": "Desk A", "HistoryDatabase": url}))
        p.wait_ready()
        line = p.wait_line(r"^HISTORY: (shared history .* (in use by|cannot be reached)|ERROR "
                           r"HistoryDatabase)", 30)
        return p, line

    def test_tls_modes(self):
        ca = urllib.parse.quote(self.tls.ca_file, safe="")
        other = urllib.parse.quote(self.tls.other_ca_file, safe="")
        cases = [
            ("verify-full with the server's name and CA", self.url(self.tls, "localhost",
                                                                  f"sslmode=verify-full&sslrootcert={ca}"),
             r' in use by workstation "Desk A"; 0 events sent$'),
            ("verify-full with a name the certificate does not hold",
             self.url(self.tls, "127.0.0.1", f"sslmode=verify-full&sslrootcert={ca}"),
             r' cannot be reached \(.*server certificate for "localhost".* does not match host name "127\.0\.0\.1".*\)'),
            ("verify-full with an unknown CA", self.url(self.tls, "localhost",
                                                       f"sslmode=verify-full&sslrootcert={other}"),
             r" cannot be reached \(.*certificate verify failed.*\)"),
            ("require against a server without TLS", self.url(self.plain, "127.0.0.1", "sslmode=require"),
             r" cannot be reached \(.*server does not support SSL, but SSL was required.*\)"),
            ("another option", self.url(self.tls, "127.0.0.1", "sslmode=require&sslcert=%2Ftmp%2Fx"),
             r'^HISTORY: ERROR HistoryDatabase .* is not used \(the option "sslcert" is not supported \(only '
             r'sslmode and sslrootcert\)\); the history stays on this workstation$'),
        ]
        for what, url, expected in cases:
            with self.subTest(what):
                p, line = self.run_with(url)
                try:
                    self.assertRegex(line, expected)
                    self.assertNotIn(PASSWORD, "\n".join(p.log()))
                    self.assertEqual(p.count_log(r"^HISTORY: .*(cannot be reached|is not used)"),
                                     0 if "in use" in expected else 1)
                    self.assertCleanExit(p)
                finally:
                    # The next program gets a data folder (and log) of its own.
                    if p.proc.poll() is None:
                        p.stop()
                    os.rename(p.data, p.data + f"-{time.monotonic_ns()}")
        # The server sees the program's connection encrypted.
        p, line = self.run_with(self.url(self.tls, "localhost", f"sslmode=verify-full&sslrootcert={ca}"))
        self.assertRegex(line, r" in use by workstation")
        self.assertTrue(wait_for(lambda: self.tls.sql(
            "SELECT count(*) FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) WHERE s.ssl AND "
            "a.application_name = 'qelpanel'") != [["0"]], 10), "no TLS connection of the program")
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
