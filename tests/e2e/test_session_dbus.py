"""The program's session events from D-Bus, on private buses with
python3-dbusmock standing in for logind and the screen saver: lock and
unlock, the session turning inactive and active, the screen saver, suspend
with its delay inhibitor, resume and shutdown. What the program makes of
them is read where it ends up: the PC state the phone simulator is told,
and the log."""
import contextlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

dbus = pytest.importorskip("dbus")
dbusmock = pytest.importorskip("dbusmock")

import program_support as prog  # noqa: E402
from child import WAIT, wait_or_reap  # noqa: E402
from phone_sim import (PLEQ_CMD_C2P_KEEPALIVE, PLEQ_CMD_C2P_UPDATE_PC_STATUS, PLEQ_CMD_COM_UN_PAIR,  # noqa: E402
                       PhoneSim)

pytestmark = pytest.mark.skipif(not prog.PROGRAM or not shutil.which("dbus-daemon"),
                                reason="needs PLEQ_CONNECTOR and dbus-daemon")

MOCK = "org.freedesktop.DBus.Mock"
MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
SAVER = "org.freedesktop.ScreenSaver"


class Buses(dbusmock.DBusTestCase):
    """Private system and session buses with logind (one active session
    "c1") and a screen saver."""

    def start(self):
        self.start_system_bus()
        self.start_session_bus()
        self.logind, self.manager = self.spawn_server_template("logind", {}, stdout=subprocess.DEVNULL)
        self.manager.AddSession("c1", "seat0", dbus.UInt32(os.getuid()), "tester", True, dbus_interface=MOCK)
        system = self.get_dbus(system_bus=True)
        self.session = system.get_object("org.freedesktop.login1", "/org/freedesktop/login1/session/c1")
        self.saver_proc = self.spawn_server(SAVER, "/org/freedesktop/ScreenSaver", SAVER, system_bus=False,
                                            stdout=subprocess.DEVNULL)
        self.saver = self.get_dbus(system_bus=False).get_object(SAVER, "/org/freedesktop/ScreenSaver")
        self.saver.AddMethod("", "GetActive", "", "b", "ret = False", dbus_interface=MOCK)
        return {"DBUS_SYSTEM_BUS_ADDRESS": os.environ["DBUS_SYSTEM_BUS_ADDRESS"],
                "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
                "XDG_SESSION_ID": "c1"}

    def stop(self):
        """Ends whatever start() got to, every part even when another has
        failed to end."""
        try:
            for name in ("saver_proc", "logind"):
                proc = getattr(self, name, None)
                if proc is not None:
                    proc.terminate()
                    wait_or_reap(proc)
        finally:
            for pid in (getattr(self, "session_bus_pid", None), getattr(self, "system_bus_pid", None)):
                if pid:
                    self.stop_dbus(pid)

    def inhibitors(self):
        return [tuple(str(x) for x in i[:4]) for i in self.manager.ListInhibitors(dbus_interface=MANAGER)]

    def spawn_session_service(self, name, path):
        """A mock service on the session bus: (its process, its object)."""
        proc = self.spawn_server(name, path, name, system_bus=False, stdout=subprocess.DEVNULL)
        return proc, self.get_dbus(system_bus=False).get_object(name, path)

    def emit(self, signal, value):
        self.manager.EmitSignal(MANAGER, signal, "b", [value], dbus_interface=MOCK)


def paired_ini(tmp_path):
    """Settings that pair with the simulator on 127.0.0.1 over plain TCP."""
    folder = prog.data_dir(tmp_path)
    folder.mkdir(parents=True)
    (folder / "Pleq.ini").write_bytes(b"[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\n")


@contextlib.contextmanager
def paired(tmp_path, env):
    """The program with the buses of env, paired and signed in with the
    phone simulator: (simulator, program)."""
    with PhoneSim(transport="tcp", auto_active_ok=True, keepalive="reply") as sim, \
            prog.Program(tmp_path, phone_port=sim.port, env_extra=env) as p:
        p.wait_log(r"current pair status: STATUS_PAIREDSIGNIN")
        yield sim, p


def wait(predicate, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def test_session_events_reach_the_phone(tmp_path):
    paired_ini(tmp_path)
    buses = Buses()
    try:
        env = buses.start()
        with paired(tmp_path, env) as (sim, p):
            # The delay inhibitor is held from the start.
            assert wait(lambda: ("sleep", "Corvane Pleq Connector") in [i[:2] for i in buses.inhibitors()])
            assert ("delay",) == tuple({i[3] for i in buses.inhibitors()})

            def pc_state(value):
                assert sim.wait_until(lambda: sim.pc_status == value), sim.pc_status

            buses.session.Lock(dbus_interface=SESSION)
            p.wait_log("WTS_SESSION_LOCK")
            pc_state(4)
            buses.session.Unlock(dbus_interface=SESSION)
            p.wait_log("WTS_SESSION_UNLOCK")
            pc_state(0)

            buses.session.UpdateProperties(SESSION, {"Active": False}, dbus_interface=MOCK)
            p.wait_log("WTS_CONSOLE_DISCONNECT")
            pc_state(4)
            buses.session.UpdateProperties(SESSION, {"Active": True}, dbus_interface=MOCK)
            p.wait_log("WTS_CONSOLE_CONNECT")
            pc_state(0)

            # The screen saver's state comes from its signal; the next
            # housekeeping tick reports it. Without an input reading its
            # end is taken as it comes.
            buses.saver.EmitSignal(SAVER, "ActiveChanged", "b", [True], dbus_interface=MOCK)
            p.wait_log("enter screen saver")
            pc_state(8)
            buses.saver.EmitSignal(SAVER, "ActiveChanged", "b", [False], dbus_interface=MOCK)
            p.wait_log("exit screen saver")
            pc_state(0)

            # Suspend: locked and reported, then the inhibitor goes so the
            # machine may sleep; on resume it is taken again.
            buses.emit("PrepareForSleep", True)
            p.wait_log("WM_POWERBROADCAST  PBT_APMQUERYSUSPEND")
            pc_state(4)
            assert wait(lambda: buses.inhibitors() == [])
            buses.emit("PrepareForSleep", False)
            # The screen saver ran since the last unlock: remembered.
            p.wait_log("WM_POWERBROADCAST  PBT_APMRESUMESUSPEND, bLastScreenSaveRunning:1 resume_need_password:")
            assert wait(lambda: len(buses.inhibitors()) == 1)
            p.wait_log("Switch to idle, unpair reason:2")

            buses.emit("PrepareForShutdown", True)
            p.wait_log("WM_QUERYENDSESSION")
            code, _, err = p.end("exit")
            assert code == 0, err
    finally:
        buses.stop()


GNOME_SAVER = "org.gnome.ScreenSaver"


def test_desktop_lock_hint_and_gnome_screen_saver_reach_the_phone_once_each(tmp_path):
    """Desktops that publish their lock only as the session's LockedHint, and
    GNOME's screen saver: each reaches the phone as lock and unlock (PC state
    4, then 0), once, also when a desktop sends the Lock signal as well."""
    paired_ini(tmp_path)
    buses = Buses()
    gnome_proc = None
    try:
        env = buses.start()
        gnome_proc, gnome = buses.spawn_session_service(GNOME_SAVER, "/org/gnome/ScreenSaver")
        with PhoneSim(transport="tcp", auto_active_ok=True, keepalive="reply") as sim:
            p = prog.Program(tmp_path, phone_port=sim.port, env_extra=env)
            try:
                p.wait_log(r"current pair status: STATUS_PAIREDSIGNIN", timeout=WAIT)

                def pc_state(value):
                    assert sim.wait_until(lambda: sim.pc_status == value, timeout=10), sim.pc_status

                def count(text):
                    return sum(1 for line in p.log_lines() if line == text)

                buses.session.UpdateProperties(SESSION, {"LockedHint": True}, dbus_interface=MOCK)
                p.wait_log("WTS_SESSION_LOCK")
                pc_state(4)
                # The lock signal of the same lock adds nothing.
                buses.session.Lock(dbus_interface=SESSION)
                buses.session.UpdateProperties(SESSION, {"LockedHint": False}, dbus_interface=MOCK)
                p.wait_log("WTS_SESSION_UNLOCK")
                pc_state(0)
                buses.session.Unlock(dbus_interface=SESSION)

                gnome.EmitSignal(GNOME_SAVER, "ActiveChanged", "b", [True], dbus_interface=MOCK)
                p.wait_log("enter screen saver")
                pc_state(8)
                gnome.EmitSignal(GNOME_SAVER, "ActiveChanged", "b", [False], dbus_interface=MOCK)
                p.wait_log("exit screen saver")
                pc_state(0)

                code, _, err = p.end("exit")
                assert code == 0, err
            finally:
                p.kill()
            assert (count("WTS_SESSION_LOCK"), count("WTS_SESSION_UNLOCK")) == (1, 1), p.log_lines()
            assert (count("enter screen saver"), count("exit screen saver")) == (1, 1), p.log_lines()
            # The phone was told each state once.
            told = [f.fields.get("pc_status") for f in sim.frames(PLEQ_CMD_C2P_UPDATE_PC_STATUS)]
            assert [s for s in told if s in (4, 8)] == [4, 8], told
    finally:
        if gnome_proc is not None:
            gnome_proc.terminate()
            wait_or_reap(gnome_proc)
        buses.stop()


WATCHER = "org.kde.StatusNotifierWatcher"
LOG_STAMP = re.compile(r"^\[(\d{2})/(\d{2})/(\d{4}) : (\d{2}):(\d{2}):(\d{2})\.(\d{3})\]")


def spawn_watcher(buses):
    """A StatusNotifier watcher with a host registered, as a desktop with a
    StatusNotifier tray has: (its process, its object)."""
    proc, watcher = buses.spawn_session_service(WATCHER, "/StatusNotifierWatcher")
    watcher.AddProperty(WATCHER, "IsStatusNotifierHostRegistered", True, dbus_interface=MOCK)
    watcher.AddProperty(WATCHER, "ProtocolVersion", dbus.Int32(0), dbus_interface=MOCK)
    watcher.AddMethod(WATCHER, "RegisterStatusNotifierItem", "s", "", "", dbus_interface=MOCK)
    return proc, watcher


def stamped(p, text):
    """Seconds of the day of the first log line that contains text."""
    raw = p.log_path().read_bytes().decode("utf-8", errors="replace")
    for line in raw.split("\r\n"):
        if text in line:
            m = LOG_STAMP.match(line)
            h, mi, s, ms = (int(m.group(i)) for i in (4, 5, 6, 7))
            return h * 3600 + mi * 60 + s + ms / 1000
    raise AssertionError(f"no log line with {text!r}")




class Stopped:
    """A process held with SIGSTOP; let go on every way out."""

    def __init__(self, proc):
        self.proc = proc

    def __enter__(self):
        os.kill(self.proc.pid, signal.SIGSTOP)
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)


@pytest.mark.skipif(not shutil.which("Xvfb"), reason="needs Xvfb")
def test_a_hung_status_notifier_host_holds_neither_the_keepalive_nor_the_exit(tmp_path):
    """On an X display with a StatusNotifier watcher on the session bus (as
    KDE Plasma and GNOME's AppIndicator extension have), the watcher stops
    answering for a minute while the phone is paired: the keepalives go on
    within their period, and SIGTERM still ends the program at once with its
    farewell to the phone."""
    from test_app import Xvfb
    paired_ini(tmp_path)
    buses = Buses()
    x = None
    watcher_proc = None
    try:
        env = buses.start()
        watcher_proc, watcher = spawn_watcher(buses)
        x = Xvfb()
        with paired(tmp_path, dict(env, DISPLAY=x.display, QT_QPA_PLATFORM="xcb")) as (sim, p):
            # The icon went to the watcher before it hung.
            assert wait(lambda: any(c[1] == "RegisterStatusNotifierItem" for c in watcher.GetCalls(
                dbus_interface=MOCK))), watcher.GetCalls(dbus_interface=MOCK)
            with Stopped(watcher_proc):
                start = time.monotonic()
                since = sim.mark()
                # Nothing to wait for but the minute itself: the keepalives
                # are read afterwards.
                time.sleep(60)
                gaps_end = time.monotonic()
                beats = [f.time for f in sim.frames(PLEQ_CMD_C2P_KEEPALIVE, since=since)]
                assert beats, "no keepalive in a minute"
                times = [start] + beats + [gaps_end]
                gaps = [b - a for a, b in zip(times, times[1:])]
                assert max(gaps) <= 4.0, gaps
                farewell_mark = sim.mark()
                asked = time.monotonic()
                code, _, err = p.end(signal.SIGTERM, timeout=WAIT)
                took = time.monotonic() - asked
                assert code == 0, err
                assert took < 3.0, took
                assert sim.wait_for(PLEQ_CMD_COM_UN_PAIR, since=farewell_mark, timeout=5), \
                    [str(f) for f in sim.frames(since=farewell_mark)]
    finally:
        if watcher_proc is not None:
            watcher_proc.terminate()
            wait_or_reap(watcher_proc)
        if x is not None:
            x.stop()
        buses.stop()


def test_a_hung_logind_does_not_hold_the_first_status(tmp_path):
    """logind stops answering before the program starts: the session, the
    inhibitor and the lock are asked without waiting, so the tray shows its
    first status at once and pairing goes on."""
    paired_ini(tmp_path)
    buses = Buses()
    try:
        env = buses.start()
        with Stopped(buses.logind):
            with PhoneSim(transport="tcp", auto_active_ok=True, keepalive="reply") as sim, \
                    prog.Program(tmp_path, phone_port=sim.port, env_extra=env) as p:
                p.wait_log(r"current pair status: STATUS_IDLE")
                took = stamped(p, "current pair status: STATUS_IDLE") - stamped(p, "start_up ")
                assert took < 1.0, p.log_lines()
                p.wait_log(r"current pair status: STATUS_PAIREDSIGNIN")
                code, _, err = p.end(signal.SIGTERM)
                assert code == 0, err
    finally:
        buses.stop()


def test_resume_on_a_desktop_that_does_not_lock_tells_the_phone_unlocked(tmp_path):
    """The session's LockedHint stays false through a suspend: after the
    resume the phone is told the PC is unlocked, whatever the lock settings
    of a desktop that is not running say."""
    paired_ini(tmp_path)
    buses = Buses()
    try:
        env = buses.start()
        with paired(tmp_path, env) as (sim, p):
            # The suspend tells the phone "locked" first.
            buses.emit("PrepareForSleep", True)
            assert sim.wait_until(lambda: sim.pc_status == 4), sim.pc_status
            resumed = time.monotonic()
            buses.emit("PrepareForSleep", False)
            assert sim.wait_until(lambda: sim.pc_status == 0), sim.pc_status
            assert time.monotonic() - resumed < 2.0
            p.wait_log("WM_POWERBROADCAST  PBT_APMRESUMESUSPEND")
            code, _, err = p.end(signal.SIGTERM)
            assert code == 0, err
    finally:
        buses.stop()
