# SPDX-License-Identifier: GPL-3.0-or-later
"""The built program and its peers as real processes: an X display (with or without a window manager and
a tray), simulated door stations, the program with its own data folder, and what a user can see of them.

Everything listens and connects on 127.0.0.x only. The suite is run by CTest with QEL_BIN_DIR set to the
build's bin folder.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

import x11

# In the sanitizer build every program exit is checked for leaks; those of system libraries are listed here.
LSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
BIN = os.environ.get("QEL_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer")
_no_proxy = urllib.request.build_opener(urllib.request.ProxyHandler({}))


_version = None


def program_version():
    """The version of the built program, as it tells it (`qelpanel --version`)."""
    global _version
    if _version is None:
        out = run([os.path.join(BIN, "qelpanel"), "--version"], timeout=20).stdout.split()
        if not out:
            raise RuntimeError("qelpanel --version told nothing")
        _version = out[-1]
    return _version


def settings_title():
    """The settings dialog's window title (a regular expression): the program's name and version."""
    return f"^QELPanel_{re.escape(program_version())} "


def wait_for(predicate, timeout, step=0.05):
    """Polls predicate until it gives a true value (returned) or timeout seconds pass (None)."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            return None
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(cmd, env=None, timeout=10):
    """Runs a tool to its end; one that does not end within timeout (an X server grabbed by a window manager
    that is still starting on a busy machine) counts as failed with status 124, so a polling wait goes on."""
    try:
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(cmd, 124, "", f"{cmd[0]} did not end within {timeout} s")


# The incoming-call question ignores keys and clicks for its first half second.
QUESTION_GUARD_S = 0.5


def answer_question(desktop, box, keys):
    """Presses keys ("alt+y", "alt+n") in the question box once its guard time has passed; the question does
    not take the keyboard by itself, so it is activated first, as an operator's click would."""
    time.sleep(QUESTION_GUARD_S + 0.1)
    desktop.xdotool("windowactivate", "--sync", box, check=False)
    desktop.xdotool("key", keys)


def _lock_holder(number):
    """The pid written in the X server lock file of display :number (None when there is none)."""
    try:
        with open(f"/tmp/.X{number}-lock") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


class Desktop:
    """A private X server. wm: None (bare X), "openbox" (a window manager without a tray) or "tray"
    (openbox and a panel with a notification area)."""

    def __init__(self, wm="openbox"):
        self.procs = []
        self.wm = wm
        self.display = self._start_x_server()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("QT_QPA_PLATFORM", None)
        if wm in ("openbox", "tray"):
            self._spawn(["openbox", "--sm-disable"])
            # A case must not go on without its window manager: windows would then be neither placed nor
            # minimised nor moved, and the case would fail far from its cause.
            if not wait_for(lambda: "_NET_SUPPORTING_WM_CHECK" in run(["xprop", "-root"], self.env).stdout, 10, 0.1):
                raise RuntimeError(f"openbox did not start on {self.display}")
        if wm == "tray":
            self._spawn(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width",
                         "200", "--height", "32", "--SetDockType", "true", "--expand", "false"])
            if not wait_for(lambda: x11.selection_owner(self.display, "_NET_SYSTEM_TRAY_S0"), 10, 0.1):
                raise RuntimeError("trayer did not open a notification area")

    def _start_x_server(self):
        """Starts Xvfb on a display number no other X server on this machine holds, and returns ":N".

        The number must be unique machine-wide, not only in this test's network namespace: an X server keeps
        its socket file (/tmp/.X11-unix/XN) and its compiled keymap (/var/lib/xkb/server-N.xkm) in folders that
        every namespace shares. Servers with one number in several namespaces (what -displayfd alone picks: each
        namespace's abstract socket for :0 is free) overwrite each other's keymap, so one of them fails to
        compile it at its reset after the first client leaves ("Failed to activate virtual core keyboard")
        and ends; its clients then found no display, or reached another namespace's server through the
        socket file. Xvfb's lock file (/tmp/.XN-lock, made when the number is given and -displayfd is not)
        keeps the number unique: a number another server holds makes Xvfb end at once, and the next one is
        tried. Only a server that holds the lock file counts: when two cases start one number at the same
        moment, the loser's xdpyinfo can still reach the winner's socket file while the loser is ending."""
        env = dict(os.environ)
        start = 10 + os.getpid() % 500
        for number in range(start, start + 200):
            if os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            server = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                       "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            env["DISPLAY"] = f":{number}"
            if wait_for(lambda: server.poll() is not None or run(["xdpyinfo"], env).returncode == 0, 20, 0.1) \
                    and server.poll() is None and _lock_holder(number) == server.pid:
                self.procs.append(server)
                return f":{number}"
            if server.poll() is None:
                server.kill()
            server.wait()
        raise RuntimeError("Xvfb did not start on any of 200 display numbers")

    def _spawn(self, cmd):
        self.procs.append(subprocess.Popen(cmd, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def xdotool(self, *args, check=True):
        r = run(["xdotool", *map(str, args)], self.env)
        if check and r.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(map(str, args))} failed: {r.stderr}")
        return r.stdout.split()

    def windows(self, name, visible=True):
        args = ["search"] + (["--onlyvisible"] if visible else []) + ["--name", name]
        return self.xdotool(*args, check=False)

    def geometry(self, window):
        out = run(["xwininfo", "-id", str(window)], self.env).stdout
        get = lambda key: int(re.search(key + r":\s+(-?\d+)", out).group(1))
        return get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")

    def managed(self, window):
        """The window manager has taken the window and shows it (its WM_STATE is Normal)."""
        return "window state: Normal" in run(["xprop", "-id", str(window), "WM_STATE"], self.env).stdout

    def map_state(self, window):
        m = re.search(r"Map State:\s+(\w+)", run(["xwininfo", "-id", str(window)], self.env).stdout)
        return m.group(1) if m else None

    def click(self, window, x, y):
        self.xdotool("mousemove", "--window", window, x, y, "click", "1")

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


class Station:
    """One qel-doorsim station on 127.0.0.1:port; with sip_port a telephone of its own on sip_address."""

    def __init__(self, workdir, name, sip_port=None, sip_address=None, args=(), address="127.0.0.1", port=None):
        self.name = name
        self.address = address
        self.port = port or free_port()
        cmd = [os.path.join(BIN, "qel-doorsim"), "--address", address, "--port", str(self.port),
               "--hostname", name, "--quiet", *args]
        if sip_port:
            cmd += ["--sip-port", str(sip_port), "--sip-address", sip_address]
        self.out = open(os.path.join(workdir, f"station-{self.port}-{address}.log"), "w+")
        self.proc = subprocess.Popen(cmd, stdout=self.out, stderr=subprocess.STDOUT)
        want = "sip ready" if sip_port else "listening"
        if not wait_for(lambda: want in self.output(), 20, 0.1):
            raise RuntimeError(f"station {name} did not start: {self.output()}")

    def output(self):
        with open(self.out.name) as f:
            return f.read()

    def control(self, path):
        with _no_proxy.open(f"http://{self.address}:{self.port}{path}", timeout=5) as r:
            return json.loads(r.read() or b"{}")

    def state(self):
        return self.control("/sim/state")

    def requests(self, target):
        return self.state()["requests"].get(target, 0)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def settings_text(stations, extra=None):
    """A settings file for up to four stations at 127.0.0.1 (each enabled), recording on, loopback SIP."""
    values = {"SipServerAdress": "127.0.0.1", "SipProxyAdress": "127.0.0.1", "PhoneConnection": "0",
              "SaveToAVI": "1", "PopUp": "0"}
    for i, st in enumerate(stations, start=1):
        values[f"RemoteDoorPhoneIP{i}"] = st.address
        values[f"RemoteDoorVideoPort{i}"] = str(st.port)
        if i > 1:
            values[f"CheckBox{i}"] = "1"
    values.update(extra or {})
    return "[global]\r\n" + "".join(f"{k}={v}\r\n" for k, v in values.items())


class Program:
    """The built qelpanel as its own process, with its own data and documents folders."""

    # The program's linphonec stays on loopback (a factory file's values win over the program's own).
    LOOPBACK_FACTORY = ("[sip]\nguess_hostname=0\ncontact=sip:linphone@127.0.0.1\nbind_address=127.0.0.1\n"
                        "[rtp]\nbind_address=127.0.0.1\n")

    def __init__(self, desktop, root, settings, linphone=True, wrap=(), extra_env=None,
                 factory=LOOPBACK_FACTORY):
        """wrap: a command that runs the program (it must exec it as its last step, keeping the pid);
        extra_env: more environment variables for the program.
        factory: the text of linphonec-factory.rc."""
        self.desktop = desktop
        self.root = root
        self.data = os.path.join(root, "data")
        self.docs = os.path.join(root, "docs")
        os.makedirs(self.data, exist_ok=True)
        os.makedirs(self.docs, exist_ok=True)
        if settings is not None:
            with open(os.path.join(self.data, "QELPanel.ini"), "w", newline="") as f:
                f.write(settings)
        with open(os.path.join(self.data, "linphonec-factory.rc"), "w") as f:
            f.write(factory)
        self.log_path = os.path.join(self.data, "QELPanel.log")
        env = dict(desktop.env, QELPANEL_DATA_DIR=self.data, QELPANEL_DOCUMENTS_DIR=self.docs,
                   ASAN_OPTIONS="detect_leaks=1", LSAN_OPTIONS=f"suppressions={LSAN_SUPPRESSIONS}", UBSAN_OPTIONS="print_stacktrace=1")
        if not linphone:
            env["PATH"] = "/nonexistent"
        # Every program measures how late its GUI thread's event loop runs (see lags_since).
        self.lag_path = os.path.join(root, f"lag-{len(os.listdir(root))}.txt")
        env["QELPANEL_LAG_PROBE"] = self.lag_path
        env.update(extra_env or {})
        self.lag_path = env["QELPANEL_LAG_PROBE"]
        self.stderr_path = os.path.join(root, "qelpanel.stderr")
        self.stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([*wrap, os.path.join(BIN, "qelpanel")], env=env, cwd=root,
                                     stdout=self.stderr, stderr=subprocess.STDOUT)
        self.engines = set()
        self.exit_code = None

    # ---- the log

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return [m.group(1) for m in re.finditer(r'\t"(.*)"\r?\n', text)]

    def wait_log(self, pattern, timeout=15, start=0):
        """Waits for a log message matching the regular expression (searched) at index >= start; returns
        its index, or fails the test."""
        rx = re.compile(pattern)

        def find():
            self.note_engines()
            for i, m in enumerate(self.log()[start:], start):
                if rx.search(m):
                    return i + 1
            return None

        found = wait_for(find, timeout, 0.1)
        if not found:
            tail = "\n".join(self.log()[-25:])
            raise AssertionError(f"no log line /{pattern}/ within {timeout} s; last lines:\n{tail}")
        return found - 1

    def wait_line(self, pattern, timeout=15, start=0):
        """Like wait_log, but returns the line itself (read after it came)."""
        index = self.wait_log(pattern, timeout, start)
        return self.log()[index]

    def lags_since(self, since_ms):
        """The lag probe's late heartbeats at or after since_ms (time.monotonic() in ms): [(lag ms, at ms)]."""
        lags = []
        try:
            with open(self.lag_path) as f:
                for line in f:
                    m = re.match(r"^lag (\d+) ms at (\d+)$", line.strip())
                    if m and int(m.group(2)) >= since_ms:
                        lags.append((int(m.group(1)), int(m.group(2))))
        except FileNotFoundError:
            pass
        return lags

    def worst_lag_since(self, since_ms):
        return max((lag for lag, _ in self.lags_since(since_ms)), default=0)

    def count_log(self, pattern):
        rx = re.compile(pattern)
        return sum(1 for m in self.log() if rx.search(m))

    # ---- windows

    def main_window(self, timeout=15):
        # The main window keeps its fixed caption, whatever the version.
        ids = wait_for(lambda: self.desktop.windows("^QELPanel 3.5$"), timeout, 0.1)
        if not ids:
            raise AssertionError("the main window did not appear")
        return ids[0]

    def open_history(self, attempts=3):
        """Ctrl+H on the main window as a real key press, until the history window is there. A press that
        reaches the window before it holds the focus is lost, so it is pressed again while none opened."""
        for _ in range(attempts):
            self.desktop.xdotool("windowactivate", "--sync", self.main_window(), check=False)
            self.desktop.xdotool("key", "ctrl+h")
            found = wait_for(lambda: self.desktop.windows("^History$"), 5, 0.1)
            if found:
                return found[0]
        raise AssertionError("Ctrl+H opened no window titled History")

    def question_windows(self):
        return [w for w in self.desktop.windows("^Information$")]

    def wait_ready(self):
        """The window is up (placed by the window manager, if there is one) and the panels are configured."""
        window = self.main_window()
        if self.desktop.wm and not wait_for(lambda: self.desktop.managed(window), 15, 0.1):
            raise AssertionError("the window manager did not take the main window")
        self.wait_log(r"^DESIGN: set \d windows?$", 15, start=self.wait_log(r"^QEL4: Port Changed to:", 15))

    # ---- the process

    def note_engines(self):
        """Remembers the linphonec processes the program has started (to check none outlives it)."""
        if self.proc.poll() is not None:
            return
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid == self.proc.pid and comm.startswith("linphonec"):
                self.engines.add(int(pid))

    def engines_alive(self):
        alive = []
        for pid in self.engines:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().split(") ")[1][0] != "Z":
                        alive.append(pid)
            except OSError:
                pass
        return alive

    def stop(self, sig=signal.SIGTERM, timeout=5):
        """Sends sig and returns (exit code, seconds to exit); kills the program after 20 s."""
        self.note_engines()
        t0 = time.monotonic()
        if sig is not None:
            self.proc.send_signal(sig)
        return self.wait_exit(t0, timeout)

    def wait_exit(self, t0=None, timeout=5):
        t0 = t0 or time.monotonic()
        try:
            self.exit_code = self.proc.wait(max(timeout, 20))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.exit_code = self.proc.wait()
            return None, time.monotonic() - t0
        return self.exit_code, time.monotonic() - t0

    def sanitizer_reports(self):
        self.stderr.flush()
        with open(self.stderr_path, errors="replace") as f:
            text = f.read()
        return [line for line in text.splitlines() if any(mark in line for mark in SANITIZER_MARKS)]

    def kill(self):
        self.note_engines()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pid in self.engines_alive():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.stderr.close()


def ffprobe(path):
    r = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=codec_name,pix_fmt,width,height,r_frame_rate,nb_read_frames,nb_frames", "-of", "json",
             path], timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"ffprobe cannot read {path}: {r.stderr}")
    return json.loads(r.stdout)["streams"][0]


class ProgramCase(unittest.TestCase):
    """A test case with a desktop, stations and the program, all ended after the case. Each case checks
    that the program left no sanitizer report and no linphonec behind."""

    wm = "openbox"

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qelaccept-")
        self.desktop = Desktop(self.wm)
        self.stations = []
        self.programs = []
        self.desktops = []  # the displays of further workstations

    def tearDown(self):
        for p in self.programs:
            if p.proc.poll() is None:
                p.kill()
            else:
                p.stderr.close()
        for st in self.stations:
            st.stop()
        for d in self.desktops:
            d.close()
        self.desktop.close()
        if os.environ.get("QEL_KEEP_ACCEPTANCE") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    def station(self, name, **kw):
        st = Station(self.root, name, **kw)
        st.sip_address = kw.get("sip_address")
        self.stations.append(st)
        return st

    def start(self, settings, **kw):
        p = Program(self.desktop, self.root, settings, **kw)
        self.programs.append(p)
        return p

    def workstation(self, name, settings, **kw):
        """One more instance of the program as another workstation of the site: an X display (with the case's
        window manager) and data and documents folders (under <root>/<name>) of its own. Its settings give
        SipLocalAddress (a loopback address): the factory file leaves the SIP address to them."""
        kw.setdefault("factory", "[sip]\nguess_hostname=0\n")
        desktop = Desktop(self.wm)
        self.desktops.append(desktop)
        root = os.path.join(self.root, name)
        os.makedirs(root)
        p = Program(desktop, root, settings, **kw)
        self.programs.append(p)
        return p

    def assertCleanExit(self, program, sig=signal.SIGTERM, within=5.0):
        """Stops the program (sig None: it was already told to close) and checks a clean, quick end."""
        code, seconds = program.stop(sig) if sig is not None else program.wait_exit()
        self.assertEqual(code, 0, f"exit status {code}")
        self.assertLess(seconds, within, f"took {seconds:.1f} s to exit")
        wait_for(lambda: not program.engines_alive(), 3)
        self.assertEqual(program.engines_alive(), [], "linphonec left behind")
        self.assertEqual(program.sanitizer_reports(), [])
        log = program.log()
        self.assertIn("*************  STOP  *******************", log)
        return seconds

    def files(self, folder, pattern=".*"):
        rx = re.compile(pattern)
        return sorted(f for f in os.listdir(folder) if rx.search(f)) if os.path.isdir(folder) else []
