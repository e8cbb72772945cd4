#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What recording a call on an H.264 camera costs the program, measured on this machine.

  bench/camera_record_bench.py [SECONDS] [WxH] [RATE] [ROUNDS]

One door station (qel-doorsim for events and calls) whose video is GStreamer's RTSP H.264 camera
(WxH, RATE pictures a second; default 1920x1080 at 25). The program's CPU time (user + system from
/proc/PID/stat) is taken over SECONDS (default 20) with no call, then over SECONDS while the station
announces a call on its event channel (the call is recorded as sent, in Matroska), ROUNDS times (default 3)
in turn. The cost of recording is the difference of the two rates, in per cent of one core.

Run it inside its own network namespace (loopback only):
  unshare -n bash -c 'ip link set lo up; python3 bench/camera_record_bench.py 20 1920x1080 25'
Needs build/bin/qelpanel and qel-doorsim, Xvfb, and Debian's /usr/bin/python3 with GStreamer's bindings.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ACCEPTANCE = os.path.join(ROOT, "tests", "acceptance")
sys.path.insert(0, ACCEPTANCE)
os.environ.setdefault("QEL_BIN_DIR", os.path.join(ROOT, "build", "bin"))

from harness import Desktop, Program, Station, free_port, settings_text, wait_for  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"
HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def rate_over(pid, seconds):
    """The process's CPU seconds per second over the next `seconds`."""
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20
    size = sys.argv[2] if len(sys.argv) > 2 else "1920x1080"
    rate = sys.argv[3] if len(sys.argv) > 3 else "25"
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    root = tempfile.mkdtemp(prefix="qel-record-bench-")
    desktop = Desktop()
    station = Station(root, "Gate")
    port = free_port()
    rtsp_log = open(os.path.join(root, "rtsp.log"), "w+b")
    rtsp = subprocess.Popen([SYSTEM_PYTHON, "-B", os.path.join(ACCEPTANCE, "rtsp_server.py"), str(port), size, rate,
                             rate], stdout=subprocess.PIPE, stderr=rtsp_log, cwd=root)
    program = None
    try:
        if b"ready" not in rtsp.stdout.readline():
            raise SystemExit("the RTSP server did not start")
        program = Program(desktop, os.path.join(root, "program"),
                          settings_text([station], {"VideoSource1": f"rtsp://127.0.0.1:{port}/cam",
                                                    "RecordFormat": "1"}),
                          linphone=False)
        program.wait_ready()
        program.wait_log(r"^QEL1: VIDEO: pictures from .* \(h264 \d+ x \d+\)$", 30)
        program.wait_log(r"^QEL1: EVENTS: lock buttons shown$", 20)
        time.sleep(5)
        pid = program.proc.pid
        idle, calling = [], []
        for _ in range(rounds):
            idle.append(rate_over(pid, seconds))
            mark = len(program.log())
            station.control("/sim/call?state=I")
            program.wait_log(r"^VIDEO: recording the call as sent to ", start=mark, timeout=20)
            calling.append(rate_over(pid, seconds))
            station.control("/sim/call?state=")
            program.wait_log(r"^Save MKV to ", start=mark, timeout=30)
            time.sleep(2)
        saved = [m for m in program.log() if m.startswith("Save MKV to ")]
        sizes = [os.path.getsize(m[len("Save MKV to "):]) for m in saved]
        cost = (statistics.mean(calling) - statistics.mean(idle)) * 100
        print(f"camera {size} at {rate}/s, {rounds} rounds of {seconds:.0f} s, load {os.getloadavg()[0]:.2f}")
        print("  without a call: " + ", ".join(f"{r * 100:.1f}" for r in idle) + " % of one core")
        print("  recording:      " + ", ".join(f"{r * 100:.1f}" for r in calling) + " % of one core")
        print(f"  recordings: {len(saved)}, {statistics.mean(sizes) / 1e6:.1f} MB each" if sizes else "  no recording")
        print(f"  cost of recording: {cost:+.2f} % of one core (goal: under 2 %)")
    finally:
        if program:
            program.stop()
        if rtsp.poll() is None:
            rtsp.terminate()
            rtsp.wait(10)
        station.stop()
        desktop.close()


if __name__ == "__main__":
    main()
