"""Real-time scheduling asked of RTKit: a process without the right to set
SCHED_FIFO itself (an ordinary uid with an rtprio limit of 0) sends
MakeThreadRealtime with each thread's own id and the audio path's priority
to a stand-in RTKit on a private system bus, falls back to
MakeThreadHighPriority when real-time is refused, and without any RTKit
runs on at normal priority with one log line."""
import os
import pathlib
import pwd
import resource
import shutil
import subprocess

import pytest

dbus = pytest.importorskip("dbus")
dbusmock = pytest.importorskip("dbusmock")

DRIVER = os.environ.get("REALTIME_DRIVER", "")
RTKIT = "org.freedesktop.RealtimeKit1"
PATH = "/org/freedesktop/RealtimeKit1"
MOCK = "org.freedesktop.DBus.Mock"

pytestmark = pytest.mark.skipif(not DRIVER or not shutil.which("dbus-daemon"),
                                reason="needs REALTIME_DRIVER and dbus-daemon")


def unprivileged():
    """In the child: rtprio limit 0 and, when run as root, the nobody uid
    (root and CAP_SYS_NICE ignore the limit)."""
    resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))
    if os.getuid() == 0:
        nobody = pwd.getpwnam("nobody")
        os.setgroups([])
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)


# GLib is not built with ThreadSanitizer: what its GDBus worker thread hands
# over is synchronised in ways the sanitizer cannot see.
GLIB_TSAN = pathlib.Path(__file__).resolve().parent / "glib.tsan.supp"


def run_driver(env, *args):
    if "thread" in os.environ.get("PLEQ_SANITIZE", ""):
        env = dict(env, TSAN_OPTIONS=f"{env.get('TSAN_OPTIONS', '')}:suppressions={GLIB_TSAN}".lstrip(":"))
    out = subprocess.run([DRIVER, *args], env=env, preexec_fn=unprivileged, capture_output=True, text=True,
                         timeout=60, check=True).stdout
    threads = [line.split()[1:] for line in out.splitlines() if line.startswith("thread ")]
    logs = [line[4:] for line in out.splitlines() if line.startswith("log ")]
    return threads, logs


class Bus(dbusmock.DBusTestCase):
    pass


# A private system bus that, like the real one, lets every uid connect.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


@pytest.fixture
def bus(tmp_path, monkeypatch):
    conf = tmp_path / "system.conf"
    conf.write_text(BUS_CONFIG)
    pid, address = Bus.start_dbus(conf=str(conf))
    monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", address)
    try:
        yield dict(os.environ)
    finally:
        Bus.stop_dbus(pid)


@pytest.fixture
def rtkit(bus):
    proc = Bus.spawn_server(RTKIT, PATH, RTKIT, system_bus=True, stdout=subprocess.DEVNULL)
    try:
        mock = Bus.get_dbus(system_bus=True).get_object(RTKIT, PATH)
        mock.AddProperty(RTKIT, "MaxRealtimePriority", dbus.Int32(20), dbus_interface=MOCK)
        yield mock, bus
    finally:
        proc.terminate()
        proc.wait()


def calls(mock, name):
    return [[int(a) for a in args] for _, method, args in mock.GetCalls(dbus_interface=MOCK) if method == name]


def test_each_thread_asks_rtkit_for_real_time_with_its_own_id(rtkit):
    mock, env = rtkit
    mock.AddMethod(RTKIT, "MakeThreadRealtime", "tu", "", "", dbus_interface=MOCK)
    mock.AddMethod(RTKIT, "MakeThreadHighPriority", "ti", "", "", dbus_interface=MOCK)
    threads, logs = run_driver(env, "2")
    assert [t[1] for t in threads] == ["fifo-rtkit", "fifo-rtkit"]
    tids = [int(t[0]) for t in threads]
    assert calls(mock, "MakeThreadRealtime") == [[tids[0], 12], [tids[1], 12]]
    assert calls(mock, "MakeThreadHighPriority") == []
    # One line for the outcome, not one per thread.
    assert len(logs) == 1 and "SCHED_FIFO priority 12 through RTKit" in logs[0], logs


def test_a_lower_rtkit_ceiling_is_respected(rtkit):
    mock, env = rtkit
    mock.Set(RTKIT, "MaxRealtimePriority", dbus.Int32(5), dbus_interface="org.freedesktop.DBus.Properties")
    mock.AddMethod(RTKIT, "MakeThreadRealtime", "tu", "", "", dbus_interface=MOCK)
    threads, _ = run_driver(env, "1")
    assert calls(mock, "MakeThreadRealtime") == [[int(threads[0][0]), 5]]


def test_refused_real_time_falls_back_to_a_higher_priority(rtkit):
    mock, env = rtkit
    mock.AddMethod(RTKIT, "MakeThreadRealtime", "tu", "",
                   "raise dbus.exceptions.DBusException('not allowed', name='org.freedesktop.DBus.Error.AccessDenied')",
                   dbus_interface=MOCK)
    mock.AddMethod(RTKIT, "MakeThreadHighPriority", "ti", "", "", dbus_interface=MOCK)
    threads, logs = run_driver(env, "1")
    assert threads[0][1] == "nice-rtkit"
    assert calls(mock, "MakeThreadHighPriority") == [[int(threads[0][0]), -10]]
    assert len(logs) == 1 and logs[0].startswith("4 ") and "not allowed" in logs[0], logs


def test_without_rtkit_the_threads_run_on_with_one_log_line(bus):
    threads, logs = run_driver(bus, "3")
    assert [t[1] for t in threads] == ["normal"] * 3
    assert len(logs) == 1 and logs[0].startswith("4 ") and "normal priority" in logs[0], logs


def test_without_a_system_bus_the_threads_run_on_with_one_log_line():
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus")
    threads, logs = run_driver(env, "2")
    assert [t[1] for t in threads] == ["normal"] * 2
    assert len(logs) == 1 and "no system bus" in logs[0], logs
