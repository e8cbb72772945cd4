"""What the program keeps as evidence of a call: a recording that ends with its call and belongs to its row
even when the station never reports the end, files that never replace an existing file, and nothing taken
by disabled panels."""

import os
import re
import time
import unittest
from datetime import datetime, timedelta

from harness import wait_for
from test_history import HistoryCase, export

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
        recording = re.match(SAVED, p.log()[p.wait_log(SAVED, start=stopped, timeout=20)]).group(1)
        snapshot = re.match(SNAPSHOT, p.log()[p.wait_log(SNAPSHOT, start=mark)]).group(1)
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


if __name__ == "__main__":
    unittest.main()
