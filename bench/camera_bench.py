#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What cameras cost the program, measured on this machine in one run.

  bench/camera_bench.py cpu [SECONDS]        CPU time per picture, side by side: the built program (one
                                             instance per camera, one panel each) and
                                             `ffmpeg -threads 1 -i URL -f null -` decoding the same streams:
                                             RTSP H.264 640x480, RTSP H.264 1920x1080 (GStreamer's RTSP
                                             server) and HTTP MJPEG 640x480 (the test camera server).
  bench/camera_bench.py age [SECONDS] [RATE] How old a picture is when the program paints it: an MJPEG camera
                                             stamps each picture's number into it and logs its send time;
                                             the program logs each paint (QELPANEL_PAINT_PROBE).

Run it inside its own network namespace (loopback only):
  unshare -n bash -c 'ip link set lo up; python3 bench/camera_bench.py cpu 30'
Needs build/bin/qelpanel, Xvfb, ffmpeg and Debian's /usr/bin/python3 with GStreamer's bindings. The program's
pictures are the pictures it painted (a picture decoded but replaced before its paint counts as none, so the
program's figure is if anything too high); ffmpeg's are its decoded frames. CPU is user + system time from
/proc/PID/stat over the same window for all; the program's is also split into its GUI thread (events,
painting, the display; /proc/PID/task/PID/stat) and the rest (reading, decoding, scaling), which is what
ffmpeg's side does.
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("QEL_BIN_DIR", os.path.join(ROOT, "build", "bin"))
ACCEPTANCE = os.path.join(ROOT, "tests", "acceptance")
SYSTEM_PYTHON = "/usr/bin/python3"
HZ = os.sysconf("SC_CLK_TCK")
WARM_UP_S = 5


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ  # utime, stime


def gui_thread_seconds(pid):
    """CPU of the process's main thread (the program's GUI thread: events, painting, the display)."""
    return cpu_seconds(f"{pid}/task/{pid}")


def count_lines(path, prefix):
    try:
        with open(path) as f:
            return sum(1 for line in f if line.startswith(prefix))
    except FileNotFoundError:
        return 0


def ffmpeg_frames(progress_path):
    frames = 0
    try:
        with open(progress_path) as f:
            for line in f:
                if line.startswith("frame="):
                    frames = int(line.split("=", 1)[1])
    except FileNotFoundError:
        pass
    return frames


class Run:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="qel-camera-bench-")
        self.procs = []
        self.display = None

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def spawn(self, cmd, ready=None, **kw):
        log = open(os.path.join(self.work, f"proc-{len(self.procs)}.log"), "w")
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE if ready else log, stderr=log, **kw)
        self.procs.append(p)
        if ready and ready not in p.stdout.readline():
            sys.exit(f"{cmd[0]} did not start")
        return p

    def xvfb(self):
        r, w = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                   pass_fds=(w,))
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()

    def frames(self, name, video_filter="null", count=20):
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=25", "-vf",
                        video_filter, "-frames:v", str(count), os.path.join(folder, "%03d.jpg")], check=True)
        return folder

    def program(self, name, url):
        """The built program with one camera panel; returns (process, paint probe file)."""
        data = os.path.join(self.work, name, "data")
        docs = os.path.join(self.work, name, "docs")
        os.makedirs(data)
        os.makedirs(docs)
        settings = {"SipServerAdress": "127.0.0.1", "SipProxyAdress": "127.0.0.1", "PhoneConnection": "0",
                    "SaveToAVI": "0", "PopUp": "0", "RemoteDoorPhoneIP1": "", "RemoteDoorVideoPort1": "80",
                    "VideoSource1": url}
        with open(os.path.join(data, "QELPanel.ini"), "w", newline="") as f:
            f.write("[global]\r\n" + "".join(f"{k}={v}\r\n" for k, v in settings.items()))
        with open(os.path.join(data, "linphonec-factory.rc"), "w") as f:
            f.write("[sip]\nguess_hostname=0\ncontact=sip:linphone@127.0.0.1\nbind_address=127.0.0.1\n"
                    "[rtp]\nbind_address=127.0.0.1\n")
        probe = os.path.join(self.work, name, "paint.txt")
        # PATH without linphonec: the measurement is the video path, not a SIP engine.
        env = dict(os.environ, DISPLAY=self.display, QELPANEL_DATA_DIR=data, QELPANEL_DOCUMENTS_DIR=docs,
                   QELPANEL_PAINT_PROBE=probe, PATH="/nonexistent")
        return self.spawn([os.path.join(BIN, "qelpanel")], env=env), probe

    def ffmpeg(self, name, url):
        progress = os.path.join(self.work, f"{name}.progress")
        transport = ["-rtsp_transport", "tcp"] if url.startswith("rtsp:") else []
        p = self.spawn(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", *transport,
                        "-i", url, "-f", "null", "-", "-progress", progress, "-stats_period", "0.5"])
        return p, progress


def wait_until(check, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.2)
    sys.exit(f"no pictures: {what}")


def cpu(seconds):
    run = Run()
    try:
        run.xvfb()
        rtsp_small, rtsp_large, mjpeg = free_port(), free_port(), free_port()
        run.spawn([SYSTEM_PYTHON, "-B", os.path.join(ACCEPTANCE, "rtsp_server.py"), str(rtsp_small), "640x480",
                   "10"], ready=b"ready")
        run.spawn([SYSTEM_PYTHON, "-B", os.path.join(ACCEPTANCE, "rtsp_server.py"), str(rtsp_large),
                   "1920x1080", "10"], ready=b"ready")
        run.spawn([sys.executable, "-B", os.path.join(ACCEPTANCE, "camera_server.py"), str(mjpeg),
                   run.frames("mjpeg-frames")], ready=b"ready")
        cameras = [("RTSP H.264 640x480", f"rtsp://127.0.0.1:{rtsp_small}/cam"),
                   ("RTSP H.264 1920x1080", f"rtsp://127.0.0.1:{rtsp_large}/cam"),
                   ("HTTP MJPEG 640x480", f"http://127.0.0.1:{mjpeg}/standard")]
        rows = []
        for i, (name, url) in enumerate(cameras):
            prog, probe = run.program(f"program-{i}", url)
            ff, progress = run.ffmpeg(f"ffmpeg-{i}", url)
            rows.append({"name": name, "url": url, "program": (prog, lambda probe=probe: count_lines(probe, "paint ")),
                         "ffmpeg": (ff, lambda progress=progress: ffmpeg_frames(progress))})
        # The same program without a camera: what it costs when no picture comes (its timers, its window).
        idle, _ = run.program("program-idle", "")
        for row in rows:
            for side in ("program", "ffmpeg"):
                wait_until(lambda: row[side][1]() > 0, 60, f"{side} on {row['name']}")
        time.sleep(WARM_UP_S)
        start = {(r["name"], s): (cpu_seconds(r[s][0].pid), r[s][1]()) for r in rows for s in ("program", "ffmpeg")}
        gui0 = {r["name"]: gui_thread_seconds(r["program"][0].pid) for r in rows}
        idle0 = cpu_seconds(idle.pid)
        t0 = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - t0
        end = {(r["name"], s): (cpu_seconds(r[s][0].pid), r[s][1]()) for r in rows for s in ("program", "ffmpeg")}
        gui1 = {r["name"]: gui_thread_seconds(r["program"][0].pid) for r in rows}
        idle_cpu = cpu_seconds(idle.pid) - idle0
        load = os.getloadavg()
        print(f"window {elapsed:.1f} s, {os.cpu_count()} cores, load average {load[0]:.2f} {load[1]:.2f}")
        print(f"the program without a camera: {idle_cpu:.2f} s CPU ({100 * idle_cpu / elapsed:.1f} % of a core)")
        print(f"{'camera':22} {'side':8} {'pictures':>8} {'per s':>6} {'CPU s':>7} {'% core':>7} {'ms/picture':>10}")
        for r in rows:
            per = {}
            for side in ("program", "ffmpeg"):
                cpu0, n0 = start[(r["name"], side)]
                cpu1, n1 = end[(r["name"], side)]
                n, used = n1 - n0, cpu1 - cpu0
                per[side] = used * 1000 / n if n else float("nan")
                print(f"{r['name']:22} {side:8} {n:8d} {n / elapsed:6.1f} {used:7.2f} {100 * used / elapsed:7.1f} "
                      f"{per[side]:10.2f}")
            cpu0, n0 = start[(r["name"], "program")]
            cpu1, n1 = end[(r["name"], "program")]
            beyond_idle = (cpu1 - cpu0 - idle_cpu) * 1000 / (n1 - n0) if n1 > n0 else float("nan")
            print(f"{r['name']:22} ratio program / ffmpeg per picture: {per['program'] / per['ffmpeg']:.2f} "
                  f"(goal <= 1.2); without the program's idle cost {beyond_idle / per['ffmpeg']:.2f}")
            if n1 > n0:
                gui = (gui1[r["name"]] - gui0[r["name"]]) * 1000 / (n1 - n0)
                print(f"{r['name']:22} of the program's {per['program']:.2f} ms: GUI thread (events, painting, "
                      f"display) {gui:.2f}, other threads (reading, decoding, scaling) {per['program'] - gui:.2f} "
                      f"= {(per['program'] - gui) / per['ffmpeg']:.2f} x ffmpeg")
    finally:
        run.close()


# The stamp: a black band across the top twelfth of the picture, eight cells, a white cell a 1 bit of the
# picture's number (lowest bit at the left), as the program's paint probe reads it.
STAMP = ",".join(["drawbox=x=0:y=0:w=iw:h=ih/12:color=black:t=fill"] +
                 [f"drawbox=x={b}*iw/8:y=0:w=iw/8:h=ih/12:color=white:t=fill:enable='gt(bitand(n\\,{1 << b})\\,0)'"
                  for b in range(8)])


def age(seconds, rate):
    run = Run()
    try:
        run.xvfb()
        port = free_port()
        sent_log = os.path.join(run.work, "sent.txt")
        run.spawn([sys.executable, "-B", os.path.join(ROOT, "bench", "stamped_camera.py"), str(port),
                   run.frames("stamped", STAMP, 256), str(rate), sent_log], ready=b"ready")
        prog, probe = run.program("program", f"http://127.0.0.1:{port}/cam.mjpg")
        wait_until(lambda: count_lines(probe, "paint ") > 0, 60, "program")
        time.sleep(WARM_UP_S)
        skip = count_lines(probe, "paint ")
        time.sleep(seconds)
        sent = {}
        with open(sent_log) as f:
            for line in f:
                _, number, ms = line.split()
                sent.setdefault(int(number), []).append(float(ms))
        with open(probe) as f:
            paints = [tuple(map(int, line.split()[1:])) for line in f if line.startswith("paint ")][skip:]
        ages, unmatched = [], 0
        for painted, stamp in paints:
            before = [ms for ms in sent.get(stamp, []) if ms <= painted]
            if before and painted - before[-1] < 5000:
                ages.append(painted - before[-1])
            else:
                unmatched += 1
        if len(ages) < 20:
            sys.exit(f"too few matched paints: {len(ages)} ({unmatched} unmatched)")
        ages.sort()
        p95 = ages[min(len(ages) - 1, int(0.95 * len(ages)))]
        load = os.getloadavg()
        print(f"{len(ages)} paints in {seconds} s at {rate} pictures a second ({unmatched} unmatched), "
              f"{os.cpu_count()} cores, load average {load[0]:.2f} {load[1]:.2f}")
        print(f"age when painted: median {statistics.median(ages):.0f} ms, 95th percentile {p95:.0f} ms, "
              f"worst {ages[-1]:.0f} ms; goal 95th percentile <= {1000 / rate + 30:.0f} ms")
    finally:
        run.close()


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("cpu", "age"):
        sys.exit(__doc__)
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    if sys.argv[1] == "cpu":
        cpu(seconds)
    else:
        age(seconds, float(sys.argv[3]) if len(sys.argv) > 3 else 10.0)


if __name__ == "__main__":
    main()
