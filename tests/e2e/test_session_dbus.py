"""The program's session events from D-Bus, on private buses with
python3-dbusmock standing in for logind and the screen saver: lock and
unlock, the session turning inactive and active, the screen saver, suspend
with its delay inhibitor, resume and shutdown. What the program makes of
them is read where it ends up: the PC state the phone simulator is told,
and the log."""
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

dbus = pytest.importorskip("dbus")
dbusmock = pytest.importorskip("dbusmock")

import program_support as prog  # noqa: E402
from child import WAIT, wait_or_reap  # noqa: E402
from phone_sim import PLEQ_CMD_C2P_UPDATE_PC_STATUS, PhoneSim  # noqa: E402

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

    def emit(self, signal, value):
        self.manager.EmitSignal(MANAGER, signal, "b", [value], dbus_interface=MOCK)


def wait(predicate, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def test_session_events_reach_the_phone(tmp_path):
    folder = prog.data_dir(tmp_path)
    folder.mkdir(parents=True)
    (folder / "Pleq.ini").write_bytes(b"[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\n")
    buses = Buses()
    try:
        env = buses.start()
        with PhoneSim(transport="tcp", auto_active_ok=True, keepalive="reply") as sim, \
                prog.Program(tmp_path, phone_port=sim.port, env_extra=env) as p:
            p.wait_log(r"current pair status: STATUS_PAIREDSIGNIN")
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
    folder = prog.data_dir(tmp_path)
    folder.mkdir(parents=True)
    (folder / "Pleq.ini").write_bytes(b"[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\n")
    buses = Buses()
    gnome_proc = None
    try:
        env = buses.start()
        gnome_proc = buses.spawn_server(GNOME_SAVER, "/org/gnome/ScreenSaver", GNOME_SAVER, system_bus=False,
                                        stdout=subprocess.DEVNULL)
        gnome = buses.get_dbus(system_bus=False).get_object(GNOME_SAVER, "/org/gnome/ScreenSaver")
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
