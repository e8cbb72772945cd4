# SPDX-License-Identifier: GPL-3.0-or-later
"""A station that refuses its event channel and video (401 Unauthorized, 404 Not Found, 500 Server Error)
is asked again after a growing pause, and its repeated failure is logged once: at most 20 log lines per
station over the whole time. Once the station answers again, video and events come back within one step of
the back-off (30 s at most).

QEL_STATION_ERRORS_SECONDS sets how long the stations refuse (default 100; 600 for the 10-minute check)."""

import os
import time
import unittest

from harness import ProgramCase, settings_text, wait_for

DURATION = float(os.environ.get("QEL_STATION_ERRORS_SECONDS", "100"))
MAX_LINES = 20
LONGEST_STEP = 30


class StationErrors(ProgramCase):
    def test_refusing_stations_are_not_hammered_and_come_back(self):
        codes = [401, 404, 500]
        stations = [self.station(f"Gate{code}") for code in codes]
        for st, code in zip(stations, codes):
            st.control(f"/sim/refuse?status={code}")
        p = self.start(settings_text(stations))
        p.wait_ready()
        t0 = time.monotonic()
        names = [f"QEL{i}" for i in range(1, len(codes) + 1)]
        # Each station sees its requests refused on both channels soon after start.
        for st in stations:
            self.assertTrue(wait_for(lambda: st.requests("/video.mjpg") >= 1 and st.requests("/events.txt") >= 1,
                                     20), st.state())
        time.sleep(max(0.0, DURATION - (time.monotonic() - t0)))

        log = p.log()
        for name, st, code in zip(names, stations, codes):
            lines = [m for m in log if m.startswith(name + ": ")]
            self.assertLessEqual(len(lines), MAX_LINES, f"{name} ({code}):\n" + "\n".join(lines))
            refused = [m for m in lines if f"ERROR HTTP: HTTP/1.1 {code} " in m]
            self.assertEqual(len(refused), 2, f"{name}: one line per channel:\n" + "\n".join(lines))
            # Still asked now and then, not given up on, and not in a tight loop.
            for target in ("/video.mjpg", "/events.txt"):
                n = st.requests(target)
                self.assertGreaterEqual(n, 3, target)
                self.assertLessEqual(n, 5 + DURATION / LONGEST_STEP, target)
            print(f"{name} refusing {code}: {len(lines)} log lines, {st.requests('/video.mjpg')} video and "
                  f"{st.requests('/events.txt')} event requests in {time.monotonic() - t0:.0f} s")

        # The stations are well again: video streams and the event channel is connected within one step.
        start = len(p.log())
        t1 = time.monotonic()
        for st in stations:
            st.control("/sim/refuse?status=0")
        for name, st in zip(names, stations):
            self.assertTrue(wait_for(lambda: st.state()["video"]["streaming"] >= 1
                                     and st.state()["video"]["parts_sent"] > 0
                                     and st.state()["events"]["connections"] >= 1,
                                     LONGEST_STEP + 5, 0.2), st.state())
            p.wait_log(rf"^{name}: MJPEG: ERROR HTTP: .* times\), the station answers again$|"
                       rf"^{name}: MJPEG: ERROR HTTP: .* \(once\), the station answers again$",
                       timeout=LONGEST_STEP + 5, start=start)
            p.wait_log(rf"^{name}: EVENTS: ERROR HTTP: .*, the station answers again$", timeout=LONGEST_STEP + 5,
                       start=start)
        print(f"all back after {time.monotonic() - t1:.1f} s")
        self.assertCleanExit(p)


if __name__ == "__main__":
    unittest.main()
