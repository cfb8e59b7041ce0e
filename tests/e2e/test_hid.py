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


def telephony_reports(session, count, limit=200):
    """The next `count` report-1 answers (hook and keypad), reading one
    interrupt request per device tick; the others (keep-alive answers, gruu
    chunks) are passed over."""
    got = []
    for _ in range(limit):
        reply = session.wait_for(session.submit(HID_EP, emu.DIR_IN, 64).seqnum, timeout=5)
        assert reply.status == 0
        if reply.data and reply.data[0] == 1:
            got.append(bytes(reply.data))
            if len(got) == count:
                return got
    raise AssertionError("only %d telephony reports: %s" % (len(got), got))


HOOK_RESET = bytes.fromhex("010000")
OFF_HOOK = bytes.fromhex("010100")
ON_HOOK = bytes.fromhex("010300")


def hook_state(reports):
    """Where the host's hook switch ends after these reports."""
    state = None
    for r in reports:
        if r in (OFF_HOOK, ON_HOOK):
            state = r
    return state


@pytest.mark.parametrize("first,second,ends", [
    ("accept", "hangup", ON_HOOK),
    ("hangup", "accept", OFF_HOOK),
])
def test_hook_events_within_one_tick_keep_their_order(chain, first, second, ends):
    sim, drv, session = chain
    send = {"accept": lambda: sim.send(ps.PLEQ_CMD_P2C_ACCEPT_CALL),
            "hangup": lambda: sim.send_call_end(hung_up=1)}
    report = {"accept": OFF_HOOK, "hangup": ON_HOOK}
    send[first]()
    send[second]()
    reports = telephony_reports(session, 4)
    assert reports == [HOOK_RESET, report[first], HOOK_RESET, report[second]]
    assert hook_state(reports) == ends


def test_keys_sent_back_to_back_arrive_in_order(chain):
    sim, drv, session = chain
    for key in range(1, 10):
        sim.send_dtmf(key, 1)
    reports = telephony_reports(session, 18)
    keys = [r[2] - 1 for r in reports if r != HOOK_RESET]
    assert keys == list(range(1, 10)), reports
    assert reports[0::2] == [HOOK_RESET] * 9


def credentials_reports(fields):
    """The report-3 chunks Lync sends a sign-in in: each text (bytes) as a
    single chunk, or a first, middles and a last."""
    out = []
    for text in fields:
        if len(text) <= 29:
            out.append(uc_report(0xC5, len(text).to_bytes(2, "little") + text))
            continue
        out.append(uc_report(0x45, len(text).to_bytes(2, "little") + text[:29]))
        at = 29
        while len(text) - at > 31:
            out.append(uc_report(0x05, text[at:at + 31]))
            at += 31
        out.append(uc_report(0x85, text[at:]))
    return out


def test_a_dismissed_partial_sign_in_does_not_shift_the_next(chain):
    sim, drv, session = chain
    mark = sim.mark()
    for r in credentials_reports([b"sip:first@corp.example.org", b"CORP\\first"]):
        set_report(session, r)
    set_report(session, uc_report(0xC4))
    sim.wait_for(ps.PLEQ_CMD_C2P_CFG_CANCEL, since=mark)
    second = [b"sip:second.user@corp.example.org", b"CORP\\second", b"Second-Pa55"]
    for r in credentials_reports(second):
        set_report(session, r)
    info = sim.wait_for(ps.PLEQ_CMD_C2P_CFG_USER_INFO, since=mark)
    assert info.fields == {"sip_uri": second[0].decode(), "auth_uri": second[1].decode(),
                           "password": second[2].decode()}
    # Nothing else came, and the set after it is a whole one too.
    third = [b"sip:third@corp.example.org", b"CORP\\third", b"Third-Pa55"]
    for r in credentials_reports(third):
        set_report(session, r)
    infos = sim.wait_count(ps.PLEQ_CMD_C2P_CFG_USER_INFO, 2, since=mark)
    assert [i.fields["password"] for i in infos] == ["Second-Pa55", "Third-Pa55"]
    assert infos[1].fields["sip_uri"] == third[0].decode()


def test_a_password_that_is_not_utf8_reaches_the_phone_as_valid_json(chain):
    sim, drv, session = chain
    mark = sim.mark()
    for r in credentials_reports([b"sip:bytes@corp.example.org", b"CORP\\bytes", b"pw\xff\xc0-x"]):
        set_report(session, r)
    info = sim.wait_for(ps.PLEQ_CMD_C2P_CFG_USER_INFO, since=mark)
    # The simulator parsed the JSON; each byte that began no character is
    # one U+FFFD.
    assert info.fields["password"] == "pw\ufffd\ufffd-x"


def find_in_writable_memory(pid, needles):
    """For each needle, the writable mappings of a process that hold it."""
    found = {n: [] for n in needles}
    step = 1 << 20
    overlap = max(len(n) for n in needles) - 1
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if "w" not in fields[1] or (len(fields) > 5 and fields[5] == "[vvar]"):
                continue
            tail = b""
            for at in range(start, end, step):
                try:
                    mem.seek(at)
                    chunk = tail + mem.read(min(step, end - at))
                except (OSError, ValueError, OverflowError):
                    tail = b""
                    continue
                for n in needles:
                    if n in chunk and fields[0] not in found[n]:
                        found[n].append(fields[0])
                tail = chunk[-overlap:] if overlap else b""
    return found


# A sanitizer's allocator and shadow reserve terabytes of writable mappings:
# the scan is for the plain build.
@pytest.mark.skipif(os.geteuid() != 0, reason="reading another process's memory needs root")
@pytest.mark.skipif(bool(os.environ.get("PLEQ_SANITIZE")), reason="a sanitizer's mappings are too large to scan")
def test_no_copy_of_the_password_stays_in_memory_after_sign_in(chain):
    sim, drv, session = chain
    mark = sim.mark()
    password = ("Zq-%08x-Pw" % int.from_bytes(os.urandom(4), "little")).encode()
    sip = b"sip:memory.check.user@corp.example.org"  # a first and a last chunk
    for r in credentials_reports([sip, b"CORP\\memory", password]):
        set_report(session, r)
    info = sim.wait_for(ps.PLEQ_CMD_C2P_CFG_USER_INFO, since=mark)
    assert info.fields["password"] == password.decode()
    time.sleep(10)
    found = find_in_writable_memory(drv.proc.pid, [password, b"Pleq Test Phone"])
    # The scan reads the heap: the phone's name, which the program keeps,
    # is found.
    assert found[b"Pleq Test Phone"]
    assert found[password] == [], "the password is still in %s" % found[password]


CORRECT = [b"sip:new.user@corp.example.org.long", b"CORP\\new.user.of.the.corp.domain-x", b"New-Pa55-word-long-enough-to-chunk"]
BROKEN = [b"sip:old.user@corp.example.org.long", b"CORP\\old.user.of.the.corp.domain-x", b"Old-Pa55-word-long-enough-to-chunk"]


@pytest.mark.parametrize("text,chunk", [(t, c) for t in range(3) for c in ("first", "last")] + [(0, "middle")])
def test_a_burst_broken_by_a_lost_chunk_never_shifts_the_next_sign_in(chain, text, chunk):
    """Lync's three texts, one chunk of one text lost: the rest of that
    burst, and a correct set sent right behind it, reach the phone whole and
    in their places or not at all; the correct set sent after a quiet gap
    reaches it."""
    sim, drv, session = chain
    mark = sim.mark()
    reports = []
    for i, t in enumerate(BROKEN):
        chunks = credentials_reports([t + (b"-" * 40 if chunk == "middle" and i == text else b"")])
        assert len(chunks) >= 2
        lost = {"first": 0, "middle": 1, "last": len(chunks) - 1}[chunk]
        reports += [c for k, c in enumerate(chunks) if i != text or k != lost]
    for r in reports + credentials_reports(CORRECT):
        set_report(session, r)
    want = {"sip_uri": CORRECT[0].decode(), "auth_uri": CORRECT[1].decode(), "password": CORRECT[2].decode()}
    # Lync falls quiet, then signs in again (again while a stall of this
    # machine breaks its burst).
    for _ in range(3):
        time.sleep(1.0)
        before = len(sim.frames(ps.PLEQ_CMD_C2P_CFG_USER_INFO, since=mark))
        for r in credentials_reports(CORRECT):
            set_report(session, r)
        try:
            sim.wait_count(ps.PLEQ_CMD_C2P_CFG_USER_INFO, before + 1, since=mark, timeout=5)
            break
        except AssertionError:
            continue
    infos = sim.frames(ps.PLEQ_CMD_C2P_CFG_USER_INFO, since=mark)
    assert infos, "the correct set never reached the phone"
    assert [i.fields for i in infos] == [want] * len(infos)


def test_a_keep_alive_is_answered_ahead_of_forty_queued_events(chain):
    sim, drv, session = chain
    for i in range(20):
        sim.send(ps.PLEQ_CMD_P2C_ACCEPT_CALL)
        sim.send_call_end(hung_up=1)
    # The first event in progress: its hook reset and its report.
    assert telephony_reports(session, 2) == [HOOK_RESET, OFF_HOOK]
    set_report(session, uc_report(0xC1))
    answers = []
    for _ in range(3):
        reply = session.wait_for(session.submit(HID_EP, emu.DIR_IN, 64).seqnum, timeout=5)
        assert reply.status == 0
        answers.append(bytes(reply.data))
        if reply.data[:3] == bytes.fromhex("04c102"):
            break
    assert answers[-1][:3] == bytes.fromhex("04c102"), answers
    # The events are all still there, in their order.
    rest = telephony_reports(session, 78)
    assert rest[:2] == [HOOK_RESET, ON_HOOK] and hook_state(rest) == ON_HOOK


def drop_lines(drv):
    return [line for line in drv.log().splitlines() if "telephony queue full" in line]


def wait_drop_lines(drv, count):
    deadline = time.monotonic() + WAIT
    while len(drop_lines(drv)) < count:
        assert time.monotonic() < deadline, drop_lines(drv)
        time.sleep(0.05)
    return drop_lines(drv)


def test_keys_dropped_in_a_flood_are_logged_in_a_few_lines(chain):
    sim, drv, session = chain
    for i in range(232):
        sim.send_dtmf(i % 10, 1)
    # Lync reads nothing meanwhile: the first refused key is logged at once,
    # the rest are counted. A second later Lync reads, which lets the count
    # out in one more line.
    wait_drop_lines(drv, 1)
    time.sleep(1.1)
    telephony_reports(session, 2)
    lines = wait_drop_lines(drv, 2)
    assert len(lines) <= 3, lines
    dropped = sum(int(re.search(r"full, (\d+) events", line).group(1)) for line in lines)
    assert 1 < dropped <= 200, lines
