# SPDX-License-Identifier: GPL-3.0-or-later
"""An operator's long day, sped up: the built program under Xvfb with four simulated stations at 25 pictures
a second, each station restarted every minute, a visitor's call every two minutes on the stations in turn
(rung over SIP, answered, recorded, hung up). Samples the program's memory, open files and threads every
10 s into a CSV, plots them, and reports what an operator would care about.

    python3 bench/soak.py --minutes 60 --out soak-out      (bench/soak.sh runs it inside unshare -n)
"""

import argparse
import csv
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "acceptance"))
import harness  # noqa: E402
from harness import Desktop, Program, Station, ffprobe, settings_text, wait_for  # noqa: E402


def udp_port(address):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        text = f.read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", text).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", text).group(1))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, fds, threads


def fit_slope(points):
    """Least-squares slope of (x, y) points."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    var = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / var if var else 0.0


class Soak:
    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="qelsoak-")
        self.desktop = Desktop("openbox")
        self.specs = []
        for i in range(4):
            address = f"127.0.0.{i + 2}"
            self.specs.append({"name": f"Station{i + 1}", "address": address, "sip_port": udp_port(address),
                               "account": str(102 + i)})
        self.stations = [self.start_station(i) for i in range(4)]
        self.program = Program(self.desktop, self.root, settings_text(self.stations))
        self.program.wait_ready()
        self.calls = 0
        self.call_marks = []  # (panel, log line at the ring, seconds into the run)
        self.restart_delays = []

    def start_station(self, i, port=None):
        spec = self.specs[i]
        st = Station(self.root, spec["name"], sip_port=spec["sip_port"], sip_address=spec["address"],
                     args=["--sip-account", spec["account"], "--fps", str(self.args.fps)], port=port)
        st.sip_address = spec["address"]
        return st

    def restart_station(self, i):
        """Stops station i and starts it again on the same ports; returns the seconds until its panel
        shows video again (None: not within 60 s)."""
        old = self.stations[i]
        start = len(self.program.log())
        old.stop()
        t0 = time.monotonic()
        self.stations[i] = self.start_station(i, port=old.port)
        panel = f"QEL{i + 1}"
        rx = re.compile(rf"^{panel}: VIDEO: Video thread state changed to:1$")
        back = wait_for(lambda: any(rx.search(m) for m in self.program.log()[start:]), 60, 0.2)
        return time.monotonic() - t0 if back else None

    def call(self, i):
        """A visitor at station i rings, the operator answers, they talk, the visitor hangs up."""
        st = self.stations[i]
        start = len(self.program.log())
        if not st.control("/sim/call?state=O").get("dialled"):
            return False
        boxes = wait_for(self.program.question_windows, 15)
        if not boxes:
            return False
        self.desktop.xdotool("windowactivate", "--sync", boxes[0], check=False)
        self.desktop.xdotool("key", "alt+y", check=False)
        if not wait_for(lambda: st.state()["sip"]["state"] == "connected", 10):
            return False
        time.sleep(self.args.talk)
        st.control("/sim/hangup")
        self.calls += 1
        self.call_marks.append((f"QEL{i + 1}", start, time.monotonic() - self.t_start))
        return True

    def run(self):
        out = self.args.out
        os.makedirs(out, exist_ok=True)
        samples = []
        t_start = self.t_start = time.monotonic()
        end = t_start + self.args.minutes * 60
        next_sample = t_start
        next_restart = t_start + 60
        next_call = t_start + 30
        restart_turn = call_turn = 0
        failed_calls = 0
        with open(os.path.join(out, "soak.csv"), "w", newline="") as f:
            writer = csv.writer(f)
            writer.writerow(["seconds", "rss_kib", "fds", "threads"])
            while time.monotonic() < end and self.program.proc.poll() is None:
                now = time.monotonic()
                if now >= next_sample:
                    rss, fds, threads = proc_status(self.program.proc.pid)
                    row = [round(now - t_start, 1), rss, fds, threads]
                    writer.writerow(row)
                    f.flush()
                    samples.append(row)
                    next_sample += 10
                elif now >= next_restart:
                    # Each station restarts once a minute: the four take turns every 15 s.
                    delay = self.restart_station(restart_turn % 4)
                    self.restart_delays.append(delay)
                    restart_turn += 1
                    next_restart += 15
                elif now >= next_call:
                    if not self.call(call_turn % 4):
                        failed_calls += 1
                    call_turn += 1
                    next_call += self.args.call_every
                else:
                    time.sleep(0.2)
        crashed = self.program.proc.poll() is not None
        code, seconds = (self.program.exit_code, 0) if crashed else self.program.stop()
        record = os.path.join(self.program.docs, "QELPanel", "Record")
        avis = [f for f in sorted(os.listdir(record))] if os.path.isdir(record) else []
        readable = 0
        for name in avis:
            try:
                if int(ffprobe(os.path.join(record, name))["nb_read_frames"]) > 0:
                    readable += 1
            except AssertionError:
                pass
        log = self.program.log()
        without_recording = []
        for k, (panel, first, when) in enumerate(self.call_marks):
            last = self.call_marks[k + 1][1] if k + 1 < len(self.call_marks) else len(log)
            stopped = re.compile(rf"^{panel}: AVI: record stopped with [1-9]")
            if not any(stopped.search(m) for m in log[first:last]):
                without_recording.append(f"{panel} at {when:.0f} s")
        late = [s for s, *_ in samples if s >= 300] and [(s / 3600, r / 1024) for s, r, *_ in samples if s >= 300]
        growth = fit_slope(late) if late else float("nan")
        delays = [d for d in self.restart_delays if d is not None]
        report = [
            f"minutes: {self.args.minutes}, stations at {self.args.fps} fps, exit status {code}"
            + (" (the program died)" if crashed else f" after {seconds:.1f} s"),
            f"RSS: start {samples[0][1] / 1024:.1f} MB, end {samples[-1][1] / 1024:.1f} MB, "
            f"growth {growth:.2f} MB per hour (fit past the first 5 minutes)" if samples else "no samples",
            f"fds: start {samples[0][2]}, end {samples[-1][2]}, max {max(s[2] for s in samples)}" if samples else "",
            f"threads: start {samples[0][3]}, end {samples[-1][3]}, max {max(s[3] for s in samples)}"
            if samples else "",
            f"calls: {self.calls} made ({failed_calls} failed to connect), AVI files written {len(avis)}, "
            f"read by ffprobe {readable}; calls whose recording was not handed over: "
            f"{', '.join(without_recording) or 'none'}",
            f"station restarts: {len(self.restart_delays)}, video back after at most "
            f"{max(delays):.1f} s (median {sorted(delays)[len(delays) // 2]:.1f} s), "
            f"never back: {self.restart_delays.count(None)}" if delays else "station restarts: none measured",
            f"sanitizer reports: {len(self.program.sanitizer_reports())}",
        ]
        shutil.copyfile(self.program.log_path, os.path.join(out, "QELPanel.log"))
        with open(os.path.join(out, "report.txt"), "w") as f:
            f.write("\n".join(report) + "\n")
        print("\n".join(report))
        plot(out)
        return 0 if not crashed and code == 0 else 1

    def close(self):
        if self.program.proc.poll() is None:
            self.program.kill()
        for st in self.stations:
            st.stop()
        self.desktop.close()


def plot(out):
    script = f"""
set terminal pngcairo size 1000,700
set output '{out}/soak.png'
set datafile separator ','
set key autotitle columnhead noenhanced
set yrange [0:*]
set multiplot layout 3,1 title 'QELPanel soak'
set xlabel 'seconds'
set ylabel 'RSS (KiB)'
plot '{out}/soak.csv' using 1:2 with lines
set ylabel 'open fds'
plot '{out}/soak.csv' using 1:3 with lines
set ylabel 'threads'
plot '{out}/soak.csv' using 1:4 with lines
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--talk", type=float, default=15, help="seconds each call lasts")
    parser.add_argument("--call-every", type=float, default=120, help="seconds from one call to the next")
    parser.add_argument("--out", default="soak-out")
    args = parser.parse_args()
    soak = Soak(args)
    try:
        return soak.run()
    finally:
        soak.close()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
