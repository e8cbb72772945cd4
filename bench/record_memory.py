# SPDX-License-Identifier: GPL-3.0-or-later
"""The program's memory while it records long calls in the station-picture format (RecordFormat=1): four
simulated stations at 640 x 480 and 25 pictures a second, a call in progress on all four at once (announced
by the stations' event channels) for --call-seconds, recorded to disk as the pictures arrive. Samples the
program's resident memory (VmRSS) twice a second: idle with the four live pictures before the calls, and
during the calls until the four files are saved; prints both and the difference (the goal: within 10 MB of
idle), and what ffprobe reads in each file.

    bash bench/record_memory.sh [call-seconds]        (default 300; runs this inside unshare -n)
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "acceptance"))
from harness import Desktop, Program, Station, ffprobe, settings_text, wait_for  # noqa: E402


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024.0


def sample(pid, seconds, until=None):
    """RSS samples (MB) every 0.5 s for `seconds`, or until `until()` is true when given."""
    values = []
    end = time.monotonic() + seconds
    while time.monotonic() < end and not (until and until()):
        values.append(rss_mb(pid))
        time.sleep(0.5)
    return values


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--call-seconds", type=float, default=300)
    ap.add_argument("--idle-seconds", type=float, default=20)
    ap.add_argument("--settle-seconds", type=float, default=15)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="qelrecmem-")
    desktop = Desktop("openbox")
    stations, program = [], None
    try:
        for i in range(4):
            stations.append(Station(root, f"Station{i + 1}", address=f"127.0.0.{i + 2}",
                                    args=["--fps", "25", "--width", "640", "--height", "480"]))
        program = Program(desktop, root, settings_text(stations, {"RecordFormat": "1"}), linphone=False)
        program.wait_ready()
        for i in range(4):
            program.wait_log(rf"^QEL{i + 1}: VIDEO: Video thread state changed to:1$", timeout=30)
        pid = program.proc.pid
        time.sleep(args.settle_seconds)
        idle = sample(pid, args.idle_seconds)

        mark = len(program.log())
        for st in stations:
            st.control("/sim/call?state=I")
        for i in range(4):
            program.wait_log(rf"^QEL{i + 1}: AVI: record started$", start=mark, timeout=15)
        t0 = time.monotonic()
        during = sample(pid, args.call_seconds)
        mark = len(program.log())
        for st in stations:
            st.control("/sim/call?state=")

        def saved():
            return [m[len("Save AVI to "):] for m in program.log()[mark:] if m.startswith("Save AVI to ")]

        during += sample(pid, 120, until=lambda: len(saved()) >= 4)
        span = time.monotonic() - t0
        after = sample(pid, 5)
        files = saved()

        idle_mb = statistics.mean(idle)
        peak_mb = max(during)
        print(f"calls: 4 x {args.call_seconds:.0f} s at 640x480, 25 pictures a second (RecordFormat=1)")
        print(f"idle RSS: {idle_mb:.1f} MB (mean of {len(idle)} samples, {min(idle):.1f} .. {max(idle):.1f})")
        print(f"peak RSS during the calls: {peak_mb:.1f} MB ({len(during)} samples)")
        print(f"difference: {peak_mb - idle_mb:+.1f} MB (goal: within 10 MB)")
        print(f"RSS after the calls: {statistics.mean(after):.1f} MB")
        for path in files:
            info = ffprobe(path)
            print(f"{os.path.basename(path)}: {os.path.getsize(path) / 1e6:.1f} MB, "
                  f"{info.get('nb_read_frames')} pictures, {info.get('r_frame_rate')} a second "
                  f"(calls lasted about {span:.0f} s)")
        if len(files) < 4:
            print(f"only {len(files)} of 4 recordings were saved")
        dropped = [m for m in program.log() if "does not keep up" in m]
        print(f"log lines about pictures left out: {len(dropped)}")
        program.stop(signal.SIGTERM)
        return 0 if len(files) == 4 else 1
    finally:
        if program and program.proc.poll() is None:
            program.kill()
        for st in stations:
            st.stop()
        desktop.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
