# SPDX-License-Identifier: GPL-3.0-or-later
"""Several workstations at one site: three built programs, each on a display and in a data folder of its own
and listening on an address of its own (SipLocalAddress 127.0.0.11 .. 13), register one account at the
site's SIP server (kamailio, parallel forking, started here with the project's configuration). A station's
telephone calls the account; all three ask; the first Yes takes the call and the other questions go within
1 s; each workstation's history says who answered."""

import csv
import io
import os
import re
import signal
import subprocess
import threading
import time
import unittest

from harness import BIN, ProgramCase, answer_question, settings_text, wait_for

KAMAILIO_CFG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ring_group_kamailio.cfg")
ACCOUNT = "101"
SERVER = "127.0.0.1:5070"
ADDRESSES = ["127.0.0.11", "127.0.0.12", "127.0.0.13"]


def udp_bound(hex_address_port):
    with open("/proc/net/udp") as f:
        return any(line.split()[1] == hex_address_port for line in f.readlines()[1:])


def export(program):
    """`qelpanel --export-history` on the program's data folder, without a display: the rows as dicts."""
    out = os.path.join(program.root, f"export-{time.monotonic_ns()}.csv")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(QELPANEL_DATA_DIR=program.data, QELPANEL_DOCUMENTS_DIR=program.docs)
    r = subprocess.run([os.path.join(BIN, "qelpanel"), "--export-history", out], env=env, capture_output=True,
                       text=True, timeout=20)
    if r.returncode != 0:
        raise AssertionError(f"export exit {r.returncode}: {r.stdout} {r.stderr}")
    with open(out, encoding="utf-8", newline="") as f:
        return list(csv.DictReader(f))


class RingGroup(ProgramCase):
    def setUp(self):
        super().setUp()
        kdir = os.path.join(self.root, "kamailio")
        os.makedirs(kdir)
        self.kamailio_log = os.path.join(kdir, "kamailio.log")
        self.kamailio = subprocess.Popen(
            ["kamailio", "-f", KAMAILIO_CFG, "-DD", "-E", "-m", "32", "-M", "8", "-Y", kdir, "-P",
             os.path.join(kdir, "kamailio.pid")],
            stdout=subprocess.DEVNULL, stderr=open(self.kamailio_log, "w"), start_new_session=True)
        self.addCleanup(self.stop_kamailio)
        self.assertTrue(wait_for(lambda: udp_bound("0100007F:13CE"), 10), "kamailio did not listen on 5070")
        self.gate = self.station("Gate", address="127.0.0.3", sip_port=5062, sip_address="127.0.0.3",
                                 args=["--sip-account", "102", "--sip-registrar", SERVER, "--sip-password", "x",
                                       "--sip-target", f"sip:{ACCOUNT}@{SERVER}"])
        self.ws = []
        for i, address in enumerate(ADDRESSES, start=1):
            self.ws.append(self.workstation(f"ws{i}", settings_text([self.gate], {
                "PhoneConnection": "1", "SipServerAdress": SERVER, "SipProxyAdress": SERVER,
                "MyIdentity": ACCOUNT, "MyPassword": "x", "SaveToAVI": "0", "SaveToJPG": "1", "WorkstationName": f"WS{i}",
                "SipLocalAddress": address, "SipLocalPort": "5060"})))
        for p, address in zip(self.ws, ADDRESSES):
            p.wait_ready()
            p.wait_log(rf"linphonec listens on {address} port 5060", 15)
        # All three registered: kamailio saved one contact for each address.
        def registered():
            with open(self.kamailio_log, errors="replace") as f:
                text = f.read()
            return all(re.search(rf"SAVED sip:{ACCOUNT}@\S+ contact <sip:{ACCOUNT}@{re.escape(a)}[:;>]", text) for a in ADDRESSES)
        self.assertTrue(wait_for(registered, 20), self.kamailio_text())

    def stop_kamailio(self):
        self.kamailio.terminate()
        try:
            self.kamailio.wait(5)
        except subprocess.TimeoutExpired:
            self.kamailio.kill()
            self.kamailio.wait()

    def kamailio_text(self):
        with open(self.kamailio_log, errors="replace") as f:
            return f.read()[-3000:]

    def sip(self):
        return self.gate.state()["sip"]

    def ring(self):
        self.assertTrue(self.gate.control("/sim/call?state=O")["dialled"])
        for p in self.ws:
            self.assertTrue(wait_for(p.question_windows, 15), "a workstation did not ask")

    def press_yes(self, p):
        box = p.question_windows()[0]
        answer_question(p.desktop, box, "alt+y")

    def incoming_outcomes(self, p):
        return [r["outcome"] for r in export(p) if r["event"] == "incoming_call"]

    def test_first_yes_takes_the_call_and_the_others_stop_asking(self):
        self.ring()
        self.press_yes(self.ws[0])
        t0 = time.monotonic()
        others = self.ws[1:]
        gone = wait_for(lambda: all(not p.question_windows() for p in others), 5, 0.02)
        elapsed = time.monotonic() - t0
        self.assertIsNotNone(gone, "a question stayed open on another workstation")
        self.assertLess(elapsed, 1.0, f"the other questions went after {elapsed:.2f} s")
        print(f"the other two questions went {elapsed:.2f} s after Yes")
        for p in others:
            p.wait_log(r"^LINPHONE: incoming call \d+ was answered at another workstation$", 2)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "connected", 10), self.sip())
        self.assertFalse(self.ws[0].question_windows())
        time.sleep(3)
        self.assertEqual(self.sip()["connected_calls"], 1, self.sip())
        self.assertTrue(self.gate.control("/sim/hangup")["hung_up"])
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "idle", 10), self.sip())
        self.assertEqual(self.sip()["connected_calls"], 1, self.sip())
        # The history, while the programs run and after they ended.
        expected = [["answered"], ["answered_elsewhere"], ["answered_elsewhere"]]
        self.assertTrue(wait_for(lambda: [self.incoming_outcomes(p) for p in self.ws] == expected, 5),
                        [self.incoming_outcomes(p) for p in self.ws])
        # Three linphonecs on UDP 5060 of their own addresses: no port conflict reported.
        self.assertEqual([p.count_log(r"Error 99") for p in self.ws], [0, 0, 0])
        for p in self.ws:
            self.assertCleanExit(p)
        self.assertEqual([self.incoming_outcomes(p) for p in self.ws], expected)
        rows = [r for r in export(self.ws[1]) if r["event"] == "incoming_call"]
        self.assertEqual((rows[0]["workstation"], rows[0]["duration_s"]), ("WS2", "0"))

    def test_two_operators_pressing_yes_at_once(self):
        self.ring()
        # Both answers reach the server before it could cancel either branch: it is held while both
        # operators press Yes, so both workstations' 200 OK wait in its socket and both go to the station,
        # which keeps one dialog and ends the other.
        os.killpg(self.kamailio.pid, signal.SIGSTOP)
        try:
            both = [threading.Thread(target=self.press_yes, args=(p,)) for p in self.ws[:2]]
            for t in both:
                t.start()
            for t in both:
                t.join()
            time.sleep(0.5)
        finally:
            os.killpg(self.kamailio.pid, signal.SIGCONT)
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "connected", 10), self.sip())
        self.assertIsNotNone(wait_for(lambda: not self.ws[2].question_windows(), 2), "the third still asks")
        # One workstation keeps the call, the other one says it was taken elsewhere (a log line, its history).
        elsewhere = r"^LINPHONE: incoming call \d+ was answered at another workstation at the same moment$"
        self.assertTrue(wait_for(lambda: sum(p.count_log(elsewhere) for p in self.ws[:2]) == 1, 5),
                        [p.log()[-15:] for p in self.ws[:2]])
        time.sleep(3)
        self.assertEqual(self.sip()["connected_calls"], 1, self.sip())
        self.assertEqual(self.sip()["state"], "connected")
        self.assertTrue(self.gate.control("/sim/hangup")["hung_up"])
        self.assertTrue(wait_for(lambda: self.sip()["state"] == "idle", 10), self.sip())
        for p in self.ws:
            self.assertCleanExit(p)
        outcomes = [self.incoming_outcomes(p) for p in self.ws]
        self.assertEqual(sorted(outcomes[:2]), [["answered"], ["answered_elsewhere"]], outcomes)
        self.assertEqual(outcomes[2], ["answered_elsewhere"])
        winner = 0 if outcomes[0] == ["answered"] else 1
        self.assertEqual(self.ws[1 - winner].count_log(elsewhere), 1)
        self.assertEqual(self.ws[winner].count_log(elsewhere), 0)
        # Both operators took the call here: each row keeps the snapshot its workstation saved, also the
        # one the other workstation won.
        for p in self.ws[:2]:
            saved = [m[len('QEL1: Save snapshot to "'):] for m in p.log() if m.startswith('QEL1: Save snapshot to "')]
            rows = [r for r in export(p) if r["event"] == "incoming_call"]
            self.assertEqual(len(saved), 1, p.log()[-20:])
            self.assertEqual(rows[0]["snapshot"], saved[0], rows)
            self.assertTrue(os.path.isfile(saved[0]))


if __name__ == "__main__":
    unittest.main()
