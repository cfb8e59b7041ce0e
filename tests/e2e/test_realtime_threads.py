"""The running program's threads, read from /proc/<pid>/task/*/stat: with
the right to use SCHED_FIFO (root, as on CI) the threads that carry call
audio and its timing run SCHED_FIFO at the audio path's priority, the UI,
the pair manager's worker and the interrupt thread do not; every thread
carries the name of its role, and the log says the outcome once. The names
are read again while the program is paired, waits for the device's sound
endpoints and exports its log, chosen from its tray menu."""
import ctypes
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

import program_support as prog  # noqa: E402
from child import wait_or_reap  # noqa: E402
from phone_sim import PhoneSim  # noqa: E402

SCHED_OTHER, SCHED_FIFO = 0, 1
AUDIO_PATH = {"pleq-reader", "pleq-audio", "pleq-clock", "pleq-usbip"}
NORMAL = {"pleq-connector", "pleq-worker", "pleq-interrupt", "pleq-log"}


def may_use_fifo():
    return shutil.which("chrt") and subprocess.run(["chrt", "-f", "1", "true"],
                                                   capture_output=True).returncode == 0


pytestmark = pytest.mark.skipif(not prog.PROGRAM, reason="needs PLEQ_CONNECTOR")


def threads(pid):
    """name -> list of (policy, rt_priority) of the process's threads."""
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            stat = (task / "stat").read_text()
        except OSError:
            continue  # ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        # Fields after the name, counted from 3 (state).
        fields = stat[stat.rindex(")") + 2:].split()
        out.setdefault(name, []).append((int(fields[41 - 3]), int(fields[40 - 3])))
    return out


@pytest.mark.skipif(not may_use_fifo(), reason="this process may not set SCHED_FIFO")
def test_audio_path_threads_run_fifo_and_the_others_do_not(tmp_path):
    folder = prog.data_dir(tmp_path)
    folder.mkdir(parents=True)
    (folder / "Pleq.ini").write_bytes(b"[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\n")
    with PhoneSim(transport="tcp", auto_active_ok=True, keepalive="reply") as sim:
        p = prog.Program(tmp_path, phone_port=sim.port)
        try:
            p.wait_log(r"current pair status: STATUS_PAIREDSIGNIN", timeout=30)
            end = time.monotonic() + 30
            seen = {}
            while time.monotonic() < end:
                seen = threads(p.proc.pid)
                if AUDIO_PATH | NORMAL <= seen.keys() and all(
                        pol == SCHED_FIFO for name in AUDIO_PATH for pol, _ in seen[name]):
                    break
                time.sleep(0.05)
            for name in AUDIO_PATH:
                assert seen.get(name) == [(SCHED_FIFO, 12)], (name, seen)
            for name in NORMAL:
                assert seen.get(name) and all(pol == SCHED_OTHER for pol, _ in seen[name]), (name, seen)
            # Every thread the program started carries its role's name;
            # threads of the libraries it uses keep theirs.
            assert not [n for n in seen if n.startswith("pleq-connecto") and n != "pleq-connector"], seen
            lines = [line for line in p.log_lines() if "realtime:" in line]
            assert len(lines) == 1 and "SCHED_FIFO priority 12" in lines[0], lines
            code, _, err = p.end("exit")
            assert code == 0, err
        finally:
            p.kill()


def names(pid):
    """tid -> name of each of the process's threads, from task/*/comm."""
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            out[int(task.name)] = (task / "comm").read_text().rstrip("\n")
        except OSError:
            continue  # ended meanwhile
    return out


def reads(pid, path):
    """Whether the process has the file open."""
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            if os.readlink(fd) == str(path):
                return True
        except OSError:
            continue  # closed meanwhile
    return False


def wait(predicate, timeout=prog.WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class PulseServer:
    """A private PulseAudio server with one null sink that is not the
    device: the program's endpoint walk connects and waits for the device's
    sink and source. Ended by its process id."""

    def __init__(self, folder):
        run = folder / "run"
        (folder / "home").mkdir(parents=True)
        run.mkdir(mode=0o700)
        self.server = f"unix:{run}/native"
        env = dict(os.environ, HOME=str(folder / "home"), XDG_RUNTIME_DIR=str(run), PULSE_RUNTIME_PATH=str(run))
        env.pop("PULSE_SERVER", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        # Started as root it must be told it is not a system-wide server.
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "-n", "--system=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disable-shm=yes", "--log-target=stderr",
             "--load", f"module-native-protocol-unix auth-anonymous=1 socket={run}/native",
             "--load", "module-null-sink sink_name=speakers"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait(lambda: "Server Name" in self.pactl("info") or self.proc.poll() is not None):
            self.stop()
            raise AssertionError("pulseaudio did not answer")

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=dict(os.environ, PULSE_SERVER=self.server),
                              capture_output=True, text=True, timeout=20).stdout

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            wait_or_reap(self.proc)


class Keyboard:
    """Keys typed on the X server through its XTEST extension, and its
    input focus, as a window manager would set it."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for f in ("XKeysymToKeycode", "XFlush", "XCloseDisplay", "XGetInputFocus", "XSetInputFocus", "XSync",
                  "XDefaultRootWindow"):
            getattr(self.x11, f).argtypes = None
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        assert self.dpy, "no connection to the X server"
        self.dpy = ctypes.c_void_p(self.dpy)
        self.root = self.x11.XDefaultRootWindow(self.dpy)

    def press(self, keysym):
        code = self.x11.XKeysymToKeycode(self.dpy, ctypes.c_ulong(self.x11.XStringToKeysym(keysym.encode())))
        assert code, keysym
        for down in (1, 0):
            self.xtst.XTestFakeKeyEvent(self.dpy, ctypes.c_uint(code), ctypes.c_int(down), ctypes.c_ulong(0))
        self.x11.XFlush(self.dpy)

    def focus(self):
        """The window with the input focus: None for none, the pointer's
        window or the root."""
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        self.x11.XGetInputFocus(self.dpy, ctypes.byref(window), ctypes.byref(revert))
        return None if window.value in (0, 1, self.root) else window.value

    def give_focus(self, window):
        self.x11.XSetInputFocus(self.dpy, ctypes.c_ulong(window), ctypes.c_int(2), ctypes.c_ulong(0))
        self.x11.XSync(self.dpy, ctypes.c_int(0))

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def window_named(display, title):
    """The id of the top-level window with this title, or None."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], env=dict(os.environ, DISPLAY=display),
                         capture_output=True, text=True, timeout=20).stdout
    for line in out.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and parts[1].startswith(f'"{title}":'):
            return int(parts[0], 16)
    return None


@pytest.mark.skipif(not all(shutil.which(t) for t in ("Xvfb", "xwininfo", "dbus-daemon", "pulseaudio", "pactl")),
                    reason="needs Xvfb, xwininfo, dbus-daemon and pulseaudio")
def test_no_thread_but_the_main_one_is_named_after_the_program_while_paired_walking_and_exporting(tmp_path):
    """Paired with the phone, its endpoint walk waiting on the sound server
    for the device's sink and source, and a log export chosen from the tray
    menu running: of every thread, only the main one carries the program's
    name; the log writer, the walk and the export carry theirs."""
    dbus = pytest.importorskip("dbus")
    from test_app import Xvfb
    from test_session_dbus import MOCK, Buses, spawn_watcher
    folder = prog.data_dir(tmp_path / "appdata")
    folder.mkdir(parents=True)
    (folder / "Pleq.ini").write_bytes(b"[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\n")
    # Zeros to compress for a while: the export is still running when the
    # names are read, and is cancelled by the exit.
    with open(folder / "big.log", "wb") as f:
        f.truncate(64 << 30)
    home = tmp_path / "home"
    (home / "Desktop").mkdir(parents=True)
    buses = Buses()
    x = pulse = watcher_proc = keys = None
    try:
        env = buses.start()
        # A StatusNotifier tray host, through which the test clicks the icon.
        watcher_proc, watcher = spawn_watcher(buses)
        x = Xvfb()
        pulse = PulseServer(tmp_path / "pulse")
        env.update(DISPLAY=x.display, QT_QPA_PLATFORM="xcb", PULSE_SERVER=pulse.server, HOME=str(home),
                   XDG_CONFIG_HOME=str(home / ".config"))
        with PhoneSim(transport="tcp", auto_active_ok=True, keepalive="reply") as sim, \
                prog.Program(tmp_path / "appdata", phone_port=sim.port, env_extra=env) as p:
            pid = p.proc.pid
            p.wait_log(r"current pair status: STATUS_PAIREDSIGNIN", timeout=30)
            # The walk started at sign-in is connected and waits.
            assert wait(lambda: "pleq-connector" in pulse.pactl("list", "clients")), pulse.pactl("list", "clients")
            assert wait(lambda: "pleq-endpoints" in names(pid).values()), names(pid)

            def item():
                calls = [c for c in watcher.GetCalls(dbus_interface=MOCK) if c[1] == "RegisterStatusNotifierItem"]
                return str(calls[-1][2][0]) if calls else None
            assert wait(lambda: item() is not None), watcher.GetCalls(dbus_interface=MOCK)
            icon = buses.get_dbus(system_bus=False).get_object(item(), "/StatusNotifierItem")
            keys = Keyboard(x.display)
            # A click on the icon opens the menu, which takes the focus;
            # its "Export Log(&O)" is chosen by its key.
            icon.Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface="org.kde.StatusNotifierItem")
            assert wait(lambda: keys.focus() is not None), "the menu never took the focus"
            keys.press("o")
            assert wait(lambda: window_named(x.display, "Save As") is not None), "no Save As dialog"
            keys.give_focus(window_named(x.display, "Save As"))
            keys.press("Return")
            # The export runs: it reads the big file.
            assert wait(lambda: reads(pid, folder / "big.log")), p.log_lines()[-20:]
            seen = names(pid)
            assert [tid for tid, name in seen.items() if name == "pleq-connector"] == [pid], seen
            assert {"pleq-log", "pleq-endpoints", "pleq-export", "pleq-worker"} <= set(seen.values()), seen
            # Still paired: no status since the sign-in.
            statuses = [line for line in p.log_lines() if "current pair status:" in line]
            assert statuses[-1].endswith("STATUS_PAIREDSIGNIN"), statuses
            code, _, err = p.end("exit")
            assert code == 0, err
    finally:
        if keys is not None:
            keys.close()
        if watcher_proc is not None:
            watcher_proc.terminate()
            wait_or_reap(watcher_proc)
        if pulse is not None:
            pulse.stop()
        if x is not None:
            x.stop()
        buses.stop()
