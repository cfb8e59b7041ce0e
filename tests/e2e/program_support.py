"""The built pleq-connector as a child process for the whole-program tests:
headless (offscreen, boxes written to standard error), its own data and
runtime folders, the USB/IP server on a free port, and the phone port of the
test's simulator. It ends through the instance socket's "exit" request or a
signal."""
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
from child import WAIT  # noqa: E402

PROGRAM = os.environ.get("PLEQ_CONNECTOR")
# The program's machine-wide instance name. The tests run in a network
# namespace of their own (ctest starts them through tests/tools/own_netns.py),
# where the name is theirs alone: their "exit" never reaches a copy the user
# runs, nor another test's run in its own namespace.
INSTANCE = "CorvanePleqConnector-8BDAA526-CBE4-4797-8D3E-E63C8D362894"
PREFIX = re.compile(r"^\[\d{2}/\d{2}/\d{4} : \d{2}:\d{2}:\d{2}\.\d{3}\]\s*\w+: ")


def data_dir(appdata):
    return appdata / "Corvane" / "Corvane Pleq Connector"


def send_exit_request(text=b"exit\n"):
    """Sends the exit request to the running instance; False when none
    listens."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect("\0" + INSTANCE)
        s.sendall(text)
        return True
    except OSError:
        return False
    finally:
        s.close()


class Program:
    """The program as a child process, owned: kill() (also what `with` ends
    with) ends and waits for it on any way out of a test."""

    def __init__(self, appdata, *args, runtime=None, phone_port=None, env_extra=None, uid=None, wrapper=()):
        self.appdata = appdata
        runtime = runtime or appdata.with_name(appdata.name + "-run")
        runtime.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        env = dict(os.environ, APPDATA=str(appdata), LC_ALL="en_US.UTF-8", QT_QPA_PLATFORM="offscreen",
                   XDG_RUNTIME_DIR=str(runtime), PLEQ_FAKE_BOXES="1", PLEQ_USBIP_PORT="0")
        # Hermetic: no X server, no desktop bus unless the test gives one.
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        # Never the machine's own vhci-hcd: the tests run as root in CI.
        env["PLEQ_VHCI_SYSFS"] = str(runtime / "no-vhci")
        env["PLEQ_ATTACH_HELPER_SOCKET"] = str(runtime / "no-attach-helper")
        env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={runtime}/no-bus"
        env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={runtime}/no-bus"
        if phone_port is not None:
            env["PLEQ_PHONE_PORT"] = str(phone_port)
        env.update(env_extra or {})
        # uid: run as that user (the test runs as root), in its own group.
        as_user = {} if uid is None else {"user": uid, "group": uid, "extra_groups": []}
        # wrapper: a command that runs the program (a debugger and its
        # arguments), started in its place.
        self.proc = subprocess.Popen([*wrapper, PROGRAM, *args], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, **as_user)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    def log_path(self):
        return data_dir(self.appdata) / "Pleq.log"

    def log_lines(self):
        """The log's lines without their time and level prefix."""
        try:
            raw = self.log_path().read_bytes().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return []
        return [PREFIX.sub("", line) for line in raw.split("\r\n") if line]

    def wait_log(self, pattern, timeout=WAIT):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in self.log_lines():
                m = rx.search(line)
                if m:
                    return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no log line {pattern!r}:\n" + "\n".join(self.log_lines()))

    def usbip_port(self):
        return int(self.wait_log(r"usbip server listening on 127\.0\.0\.1:(\d+)").group(1))

    def end(self, how="exit", timeout=WAIT):
        """Asks the program to end ("exit" request, or a signal) and waits;
        (return code, stdout, stderr)."""
        if how == "exit":
            end = time.monotonic() + timeout
            while self.proc.poll() is None and not send_exit_request() and time.monotonic() < end:
                time.sleep(0.05)
        elif self.proc.poll() is None:
            self.proc.send_signal(how)
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def kill(self):
        """Ends the program at once if it still runs and waits for it; safe
        to call again."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def run(appdata, *args, wait=None, **kw):
    """Starts the program, waits for a log line matching `wait` when given,
    and asks it to end; (code, stdout, stderr)."""
    with Program(appdata, *args, **kw) as p:
        if wait:
            p.wait_log(wait)
        return p.end("exit")


__all__ = ["Program", "run", "data_dir", "send_exit_request", "signal", "PROGRAM"]
