"""The HID interface end to end: the phone simulator pairs with a real pair
manager (the HID driver), whose virtual device sits on the real USB/IP
server; the USB/IP host emulator imports it and plays Lync on its HID
interface. What the phone does reaches the host as input reports, and what
the host writes reaches the phone as commands."""
import os
import queue
import re
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import phone_sim as ps  # noqa: E402
import usbip_host_emu as emu  # noqa: E402
from child import WAIT, reap, wait_or_reap  # noqa: E402

DRIVER = os.environ.get("PLEQ_HID_DRIVER")
STATUS_PAIRED = 9
HID_EP = 3
BUSID = "1-1"

pytestmark = pytest.mark.skipif(not DRIVER, reason="needs PLEQ_HID_DRIVER")


class HidDriver:
    """The HID driver as a child process."""

    def __init__(self, appdata, phone_port):
        self.appdata = appdata
        self.proc = subprocess.Popen([DRIVER, "--appdata", str(appdata), "--port", str(phone_port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = []
        self._readers = [
            threading.Thread(target=lambda: [self.lines.put(l.rstrip("\n")) for l in self.proc.stdout],
                             daemon=True),
            threading.Thread(target=lambda: [self.stderr.append(l) for l in self.proc.stderr], daemon=True)]
        for reader in self._readers:
            reader.start()
        try:
            self.usbip_port = int(self.wait_line(r"USBIP (\d+)").group(1))
            self.wait_line("READY")
        except BaseException:
            self.kill()
            raise

    def wait_line(self, pattern, timeout=WAIT):
        rx = re.compile(pattern)
        for line in self.seen:
            m = rx.fullmatch(line)
            if m:
                return m
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(line)
            m = rx.fullmatch(line)
            if m:
                return m
        raise AssertionError("no line %r; got %s" % (pattern, self.seen))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def log(self):
        path = os.path.join(self.appdata, "Corvane", "Corvane Pleq Connector", "Pleq.log")
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("exit")
            except BrokenPipeError:
                pass
        code = wait_or_reap(self.proc, self._readers)
        assert code == 0, "HID driver exit %d:\n%s" % (code, "".join(self.stderr))

    def kill(self):
        """Ends the driver at once, however the test went; safe after close()."""
        reap(self.proc, self._readers)


def set_report(session, report):
    """Lync's SET_REPORT of an output report on interface 3."""
    reply = session.control_sync(0x21, 9, 0x0200 | report[0], 3, len(report), data=bytes(report))
    assert (reply.status, reply.actual_length) == (0, len(report))


def uc_report(byte1, payload=b""):
    """A 33-byte vendor report 3."""
    return (bytes([3, byte1]) + payload).ljust(33, b"\0")


def interrupt_reports(session, count, until=None, limit=100):
    """Reads interrupt-IN answers one request at a time (each waits for the
    device's next 100 ms tick): the non-empty ones, until `count` of them or
    one equal to `until` came."""
    got = []
    for _ in range(limit):
        reply = session.wait_for(session.submit(HID_EP, emu.DIR_IN, 64).seqnum)
        assert reply.status == 0
        if reply.data:
            got.append(reply.data)
        if len(got) >= count or (until is not None and reply.data == until):
            break
    return got


@pytest.fixture
def chain(tmp_path):
    """A paired phone whose device the host has imported and enumerated,
    with Lync alive on it."""
    sim = ps.PhoneSim(transport="tcp", keepalive="reply")
    drv = None
    session = None
    try:
        drv = HidDriver(tmp_path / "appdata", sim.port)
        drv.send("start")
        drv.wait_line("UI PAIR_STATUS %d" % STATUS_PAIRED)
        deadline = time.monotonic() + WAIT
        while not any(d.busid == BUSID for d in emu.list_devices("127.0.0.1", drv.usbip_port)):
            assert time.monotonic() < deadline, "the device never showed up on the USB/IP server"
            time.sleep(0.05)
        session = emu.Session.open("127.0.0.1", drv.usbip_port, BUSID)
        session.enumerate()
        report = session.control_sync(0x81, 6, 0x2200, 3, 457)
        assert len(report.data) == 457 and report.data[:4] == bytes.fromhex("050B0901")
        # Lync's first keep-alive: from now on input reports are sent.
        set_report(session, uc_report(0xC1))
        yield sim, drv, session
    finally:
        if session is not None:
            session.close()
        try:
            if drv is not None:
                drv.close()
        finally:
            if drv is not None:
                drv.kill()
            sim.close()
    sim.check()


def test_the_phones_accept_reaches_the_host_as_hook_reset_then_off_hook(chain):
    sim, drv, session = chain
    sim.send(ps.PLEQ_CMD_P2C_ACCEPT_CALL)
    reports = interrupt_reports(session, 50, until=bytes.fromhex("010100"))
    telephony = [r for r in reports if r[0] == 1]
    assert telephony == [bytes.fromhex("010000"), bytes.fromhex("010100")], reports
    # Every other report was a report 4 of 33 bytes (keep-alive answer, gruu).
    assert all(r[0] == 4 and len(r) == 33 for r in reports if r[0] != 1)


def test_the_hosts_mute_status_reaches_the_phone(chain):
    sim, drv, session = chain
    mark = sim.mark()
    set_report(session, bytes([0x16, 0x03, 0x13]))
    mute = sim.wait_for(ps.PLEQ_CMD_C2P_CALL_MUTE_USER, since=mark)
    assert mute.fields == {"mute_status": 1}
    sign_in = sim.frames(ps.PLEQ_CMD_C2P_CLT_SING_IN, since=mark)
    assert [f.fields for f in sign_in] == [{"present_status": 0x1303}]
    set_report(session, bytes([0x16, 0x03, 0x33]))
    unmute = sim.wait_count(ps.PLEQ_CMD_C2P_CALL_MUTE_USER, 2, since=mark)
    assert unmute[-1].fields == {"mute_status": 0}


def test_the_hosts_credentials_reach_the_phone_as_one_sign_in(chain):
    sim, drv, session = chain
    mark = sim.mark()
    sip = "sip:alice.longname@corp.example.org"  # 35 bytes: a first and a last chunk
    auth = "CORP\\alice"
    password = "Pa55-w0rd!"
    set_report(session, uc_report(0x45, len(sip).to_bytes(2, "little") + sip[:29].encode()))
    set_report(session, uc_report(0x85, sip[29:].encode()))
    set_report(session, uc_report(0xC5, len(auth).to_bytes(2, "little") + auth.encode()))
    assert sim.frames(ps.PLEQ_CMD_C2P_CFG_USER_INFO, since=mark) == []
    set_report(session, uc_report(0xC5, len(password).to_bytes(2, "little") + password.encode()))
    info = sim.wait_for(ps.PLEQ_CMD_C2P_CFG_USER_INFO, since=mark)
    assert info.fields == {"sip_uri": sip, "auth_uri": auth, "password": password}
    time.sleep(0.3)
    assert len(sim.frames(ps.PLEQ_CMD_C2P_CFG_USER_INFO, since=mark)) == 1
    # Neither the program's log nor the server's lines in it carry them.
    log = drv.log()
    assert "Send sign in help data" in log
    assert password not in log and auth not in log
    assert "".join(drv.stderr).find(password) < 0
