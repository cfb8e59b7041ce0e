"""End-to-end pairing: a real pair manager (the pair driver, a test peer that
prints what the desktop application and the virtual device would be told)
against the phone simulator, over plain TCP and over TLS 1.0 with the test
PKI. Each test reads both sides: the frames the phone got and the events
the PC raised."""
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
from phone_sim import PhoneSim  # noqa: E402
from child import WAIT, reap, wait_or_reap  # noqa: E402

DRIVER = os.environ.get("PLEQ_PAIR_DRIVER")
PKI = os.environ.get("PLEQ_TEST_PKI_DIR")

STATUS_IDLE, STATUS_CONNECTING, STATUS_PIN_CHECK, STATUS_CONNECT_CONFLICT = 0, 2, 3, 4
STATUS_PIN_FAILED, STATUS_PIN_SUCCEED, STATUS_UNPAIRING, STATUS_PAIRING = 5, 6, 7, 8
STATUS_PAIRED, STATUS_PAIREDSIGNIN = 9, 10

HID_DTMF, HID_HUNGUP, HID_STOP_GRUU, HID_START_GRUU = 2, 4, 9, 10

CONV_ID = "0f1e2d3c-4b5a-5968-8776-a5b4c3d2e1f0"
KEY = "1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk"

pytestmark = pytest.mark.skipif(not DRIVER or not PKI, reason="needs PLEQ_PAIR_DRIVER and PLEQ_TEST_PKI_DIR")


class Driver:
    """The pair driver as a child process: lines in, events out."""

    def __init__(self, appdata, port, transport, conv_id=None, keepalive_ms=None, trans_type=None):
        args = [DRIVER, "--appdata", str(appdata), "--port", str(port), "--transport", transport, "--pki", PKI]
        if conv_id:
            args += ["--conv-id", conv_id]
        if keepalive_ms:
            args += ["--keepalive-ms", str(keepalive_ms)]
        if trans_type is not None:
            args += ["--trans-type", str(trans_type)]
        self.appdata = appdata
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.lines = []
        self._cond = threading.Condition()
        self._stderr = queue.Queue()
        self._readers = [
            threading.Thread(target=self._read, daemon=True),
            threading.Thread(target=lambda: [self._stderr.put(l) for l in self.proc.stderr], daemon=True)]
        for reader in self._readers:
            reader.start()
        try:
            self.wait_line("READY")
        except BaseException:
            self.kill()
            raise

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def mark(self):
        with self._cond:
            return len(self.lines)

    def wait_line(self, pattern, timeout=WAIT, since=0):
        """The first line at or after `since` that matches the regular
        expression; its match object."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[since:]:
                    m = rx.fullmatch(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line %r within %.1f s; got:\n  %s"
                                         % (pattern, timeout, "\n  ".join(self.lines[since:])))
                self._cond.wait(min(left, 0.05))

    def wait_status(self, status, timeout=WAIT, since=0):
        return self.wait_line(r"UI PAIR_STATUS %d( reason (-?\d+))?" % status, timeout, since)

    def statuses(self, since=0):
        with self._cond:
            return [int(l.split()[2]) for l in self.lines[since:] if l.startswith("UI PAIR_STATUS ")]

    def device(self, since=0):
        with self._cond:
            return [l[4:] for l in self.lines[since:] if l.startswith("DEV ")]

    def log(self):
        path = os.path.join(self.appdata, "Corvane", "Corvane Pleq Connector", "Pleq.log")
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def ini(self):
        path = os.path.join(self.appdata, "Corvane", "Corvane Pleq Connector", "Pleq.ini")
        with open(path, "rb") as f:
            return f.read().decode()

    def close(self):
        """The desktop application's exit; the driver must end cleanly (a
        sanitizer's finding makes its exit code non-zero)."""
        if self.proc.poll() is None:
            try:
                self.send("exit")
            except BrokenPipeError:
                pass
        # Once it has ended, its last lines may still be on their way through
        # the reader threads, which wait_or_reap joins.
        code = wait_or_reap(self.proc, self._readers)
        err = []
        while not self._stderr.empty():
            err.append(self._stderr.get())
        assert code == 0, "pair driver exit %d:\n%s" % (code, "".join(err))
        with self._cond:
            assert any(l == "EXITED" for l in self.lines), "\n".join(self.lines[-20:])

    def kill(self):
        """Ends the driver at once, however the test went; safe after close()."""
        reap(self.proc, self._readers)


@pytest.fixture(params=["tcp", "tls"])
def transport(request):
    return request.param


@pytest.fixture
def run(tmp_path):
    """Starts a simulator and a driver for it; both are ended after the test
    (the driver through the exit, checked), and the wire rules are checked."""
    made = []

    def start(transport, *, conv_id=None, keepalive_ms=None, driver_transport=None, trans_type=None, **sim_args):
        sim_args.setdefault("keepalive", "reply")
        sim = PhoneSim(transport=transport, pki_dir=PKI, **sim_args)
        drv = Driver(tmp_path / ("appdata%d" % len(made)), sim.port, driver_transport or transport, conv_id,
                     keepalive_ms, trans_type)
        made.append((sim, drv))
        return sim, drv

    try:
        yield start
        for sim, drv in made:
            try:
                drv.close()
            finally:
                sim.close()
            sim.check()
    finally:
        # After a failure (of the test or of an earlier close) every driver
        # and simulator still goes.
        for sim, drv in made:
            drv.kill()
            sim.close()


def pair(sim, drv, transport, to=STATUS_PAIRED):
    """Starts pairing and waits until the device is plugged in and the PC has
    said what follows (or until the phone has signed in)."""
    drv.send("start")
    drv.wait_status(STATUS_PAIRED)
    sim.wait_for(ps.PLEQ_CMD_C2P_VERSION_INFO if sim.new_framing else ps.PLEQ_CMD_C2P_PAIR_CONV_ID)
    if sim.new_framing and sim.version >= 2:
        sim.wait_for(ps.PLEQ_CMD_C2P_UPDATE_PC_STATUS)
    if to == STATUS_PAIREDSIGNIN:
        mark, seen = drv.mark(), sim.mark()
        sim.send_active_ok()
        drv.wait_status(STATUS_PAIREDSIGNIN, since=mark)
        if not sim.new_framing or sim.version <= 1:
            # Older phones are told whether to lock right after signing in.
            sim.wait_for(ps.PLEQ_CMD_C2P_PHONE_LOCK, since=seen)
    conn = sim.conn
    assert conn.transport == transport
    if transport == "tls":
        assert conn.tls_version == "TLSv1"
        assert conn.peer_cert is not None


def names(frames):
    return [f.cmd for f in frames]


# ---------------------------------------------------------------------------
# The pairing road


def test_new_framing_road_to_signed_in(run, transport):
    sim, drv = run(transport)
    pair(sim, drv, transport)
    sim.wait_for(ps.PLEQ_CMD_C2P_UPDATE_PC_STATUS)
    assert names(sim.frames())[:6] == [
        ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE, ps.PLEQ_CMD_C2P_GET_PAIRED_INFO, ps.PLEQ_CMD_C2P_GET_PAIRING_MODE,
        ps.PLEQ_CMD_C2P_GET_DEV_INFO, ps.PLEQ_CMD_C2P_VERSION_INFO, ps.PLEQ_CMD_C2P_UPDATE_PC_STATUS]
    probe, asked = sim.frames()[:2]
    assert probe.framing == "old" and asked.framing == "new"
    # Numbered on from where this start began (a random number), one by one.
    seqs = [f.seq for f in sim.frames()[1:6]]
    assert seqs == [(seqs[0] + i) & 0xFFFFFFFF for i in range(5)], seqs
    info = sim.wait_for(ps.PLEQ_CMD_C2P_VERSION_INFO)
    assert info.fields["pleq_version"] == "6.0.10.0" and info.fields["connect_type"] == 0
    assert re.fullmatch(r"[0-9a-f-]{36}", info.fields["pair_conv_id"])
    assert "ConvId=" + info.fields["pair_conv_id"] in drv.ini()
    assert sim.pc_status == 0
    assert drv.statuses() == [STATUS_CONNECTING, STATUS_PAIRING, STATUS_PAIRED]
    d = sim.device
    assert drv.device()[:3] == [
        "open root\\corvaneusbipenum", "set_owner 1 16000",
        "attach %s %d %d %d" % (d.device_name.encode().hex(), d.device_vid, d.device_pid, d.device_rev)]
    assert "UpdateURL=" + d.update_url in drv.ini()
    # The phone signs in: STATUS_PAIREDSIGNIN, Lync stops using the GRUU; a
    # phone of version 2 is not locked or unlocked by the PC.
    mark, seen = drv.mark(), sim.mark()
    sim.send_active_ok()
    drv.wait_status(STATUS_PAIREDSIGNIN, since=mark)
    assert "hid %d -" % HID_STOP_GRUU in drv.device(mark)
    time.sleep(0.2)
    assert sim.frames(ps.PLEQ_CMD_C2P_PHONE_LOCK, since=seen) == []
    assert "recv cmd <==== PLEQ_CMD_P2C_ACTIVE_OK" in drv.log()


def test_old_framing_road_after_the_probe_timeout(run, transport):
    sim, drv = run(transport, new_framing=False)
    drv.send("start")
    probe = sim.wait_for(ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE)
    asked = sim.wait_for(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)
    assert asked.framing == "old"
    # After the 1.5 s timeout, not at once (a loaded machine only makes it
    # later; the wait above bounds a hang).
    assert asked.time - probe.time >= 1.45, asked.time - probe.time
    drv.wait_status(STATUS_PAIRED)
    version = sim.wait_for(ps.PLEQ_CMD_C2P_PAIR_CONV_ID)
    frames = sim.frames()
    assert all(f.framing == "old" for f in frames)
    assert names(frames)[-3:] == [ps.PLEQ_CMD_C2P_PLEQ_VERSION, ps.PLEQ_CMD_C2P_CONNECT_TYPE,
                                  ps.PLEQ_CMD_C2P_PAIR_CONV_ID]
    assert version.fields["pair_conv_id"] == sim.pc_conv_id
    assert sim.pc_version == "6.0.10.0"
    d = sim.device
    assert "attach %s %d %d %d" % (d.device_name.encode().hex(), d.device_vid, d.device_pid,
                                   d.device_rev) in drv.device()
    assert len(sim.frames(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)) == 1
    # Signed in, an old phone is unlocked (the PC is not locked)...
    mark = sim.mark()
    sim.send_active_ok()
    lock = sim.wait_for(ps.PLEQ_CMD_C2P_PHONE_LOCK, since=mark)
    assert lock.framing == "old" and lock.fields["phone_lock"] == 0


@pytest.mark.parametrize("match", [True, False])
def test_conversation_id_decides_the_pairing_question(run, transport, match):
    sim, drv = run(transport, conv_id=CONV_ID, pair_mode=1)
    sim.conv_id = CONV_ID if match else "ffffffff-0000-5000-8000-000000000000"
    drv.send("start")
    if match:
        drv.wait_status(STATUS_PAIRED)
        assert ps.PLEQ_CMD_C2P_GET_PAIRING_MODE not in names(sim.frames())
        assert "UI NEED_PAIR_CODE 0" not in drv.lines
    else:
        drv.wait_line("UI NEED_PAIR_CODE 0")
        assert ps.PLEQ_CMD_C2P_GET_PAIRING_MODE in names(sim.frames())
        assert ps.PLEQ_CMD_C2P_GET_DEV_INFO not in names(sim.frames())


def test_pairing_code_wrong_then_right(run, transport):
    sim, drv = run(transport, pair_mode=1, pair_code="123456")
    drv.send("start")
    drv.wait_line("UI NEED_PAIR_CODE 0")
    mark = drv.mark()
    drv.send("pin 000000")
    drv.wait_status(STATUS_PIN_FAILED, since=mark)
    assert drv.statuses(mark) == [STATUS_PIN_CHECK, STATUS_PIN_FAILED]
    mark = drv.mark()
    drv.send("pin 123456")
    drv.wait_status(STATUS_PAIRED, since=mark)
    assert drv.statuses(mark) == [STATUS_PIN_CHECK, STATUS_PIN_SUCCEED, STATUS_PAIRED]
    assert sim.codes == ["000000", "123456"]
    assert "000000" not in drv.log() and "123456" not in drv.log()


def test_pairing_code_cancelled(run, transport):
    sim, drv = run(transport, pair_mode=1)
    drv.send("start")
    drv.wait_line("UI NEED_PAIR_CODE 0")
    mark, seen = drv.mark(), sim.mark()
    drv.send("cancel")
    m = drv.wait_status(STATUS_IDLE, since=mark)
    assert m.group(2) == "-2"
    assert names(sim.wait_count(None, 4, since=seen)) == [
        ps.PLEQ_CMD_C2P_CANCEL_PAIRING_CODE, ps.PLEQ_CMD_C2P_DEVICE_UN_ACTIVE, ps.PLEQ_CMD_COM_UN_PAIR,
        ps.PLEQ_CMD_COM_CLOSE_FD]
    assert sim.codes == []


def test_conflict_stops_with_its_reason(run, transport):
    sim, drv = run(transport, conflict="192.168.1.77")
    drv.send("start")
    m = drv.wait_status(STATUS_IDLE)
    assert m.group(2) == "-6"
    assert drv.statuses() == [STATUS_CONNECTING, STATUS_PAIRING, STATUS_CONNECT_CONFLICT, STATUS_UNPAIRING,
                              STATUS_IDLE]
    assert drv.device() == []


def test_tls_refused_by_a_plain_phone_switches_to_plain_tcp(run):
    # A phone that knows no TLS refuses the handshake: the next start is plain.
    sim, drv = run("tcp", driver_transport="tls", tls_refusal="alert")
    drv.send("start")
    m = drv.wait_status(STATUS_IDLE)
    assert m.group(2) == "-1"
    assert "TransType=0" in drv.ini()
    assert sim.connections[0].transport == "tls-refused"
    mark = drv.mark()
    drv.send("start")
    drv.wait_status(STATUS_PAIRED, since=mark)
    assert sim.conn.transport == "tcp"


# ---------------------------------------------------------------------------
# Keepalive and reconnection


def test_keepalive_loss_reconnects_then_stops(run, transport):
    sim, drv = run(transport, keepalive_ms=300)
    pair(sim, drv, transport)
    asked = len(sim.frames(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO))
    # The phone falls silent: after three ticks the PC reconnects and probes
    # again; the phone answers and the pairing goes on where it was.
    sim.silent = True
    sim.wait_connection(2, timeout=WAIT)
    reprobe = sim.wait_for(ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE, since=0,
                           where=lambda f: f.conn == 2, timeout=WAIT)
    assert reprobe.framing == "old"
    mark = drv.mark()
    sim.silent = False
    sim.send(ps.PLEQ_CMD_P2C_NOTIFY_SUPPORT_NEW_FORMATE, framing="old")
    sim.conn.out_framing = "new"
    time.sleep(1.2)  # four ticks, answered
    assert drv.statuses(mark) == []
    assert len(sim.frames(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)) == asked
    # Silent again, and no longer reachable: the reconnection fails and
    # pairing stops for the lost keepalive.
    sim.silent = True
    sim.stop_listening()
    m = drv.wait_status(STATUS_IDLE, timeout=WAIT, since=mark)
    assert m.group(2) == "3"
    assert drv.statuses(mark) == [STATUS_UNPAIRING, STATUS_IDLE]
    log = drv.log()
    assert "3 times not receive the corvane phone keepalive" in log
    assert "send PLEQ_CMD_C2P_DETECT_NEW_FORMATE fail" in log
    assert drv.device(mark)[-3:] == ["destroy_rtp", "unplug", "close"]


# ---------------------------------------------------------------------------
# The phone ends pairing


@pytest.mark.parametrize("how,reason,answer", [
    ("send_un_pair", "4", True),
    ("send_close_fd", "-7", False),
    ("send_disable", "-3", False),
])
def test_phone_ends_pairing(run, transport, how, reason, answer):
    sim, drv = run(transport)
    pair(sim, drv, transport)
    mark, seen = drv.mark(), sim.mark()
    getattr(sim, how)()
    m = drv.wait_status(STATUS_IDLE, since=mark)
    assert m.group(2) == reason
    farewell = [ps.PLEQ_CMD_C2P_DEVICE_UN_ACTIVE, ps.PLEQ_CMD_COM_UN_PAIR, ps.PLEQ_CMD_COM_CLOSE_FD]
    expected = ([ps.PLEQ_CMD_COM_CLOSE_FD] if answer else []) + farewell
    assert names(sim.wait_count(None, len(expected), since=seen)) == expected
    assert drv.device(mark) == ["hid %d -" % HID_STOP_GRUU, "destroy_rtp", "unplug", "close"]
    sim.wait_closed()


# ---------------------------------------------------------------------------
# Calls


def test_call_start_dtmf_and_end(run, transport):
    sim, drv = run(transport)
    pair(sim, drv, transport, STATUS_PAIREDSIGNIN)
    mark = drv.mark()
    sim.send_call_start(20000, KEY)
    drv.wait_line(r"DEV create_rtp \d+ 20000 .*", since=mark)
    assert "create_rtp %d 20000 %s" % (0x7F000001, KEY.encode().hex()) in drv.device(mark)
    sim.send_dtmf(5, 1)
    drv.wait_line("DEV hid %d 0501" % HID_DTMF, since=mark)
    sim.send_call_end(hung_up=1)
    drv.wait_line("DEV destroy_rtp", since=mark)
    assert drv.device(mark)[-2:] == ["hid %d -" % HID_HUNGUP, "destroy_rtp"]
    # The audio session's messages for the phone: the PC's stream and the
    # call's display name.
    seen = sim.mark()
    port = (18747).to_bytes(4, "little")
    key = KEY.encode().ljust(128, b"\0")
    drv.send("post 40 0 " + (port + key).hex())
    update = b"conv-1".ljust(128, b"\0") + b"Bob".ljust(128, b"\0") + b"\x01"
    drv.send("post 42 0 " + update.hex())
    active = sim.wait_for(ps.PLEQ_CMD_C2P_DEVICE_ACTIVE, since=seen)
    assert active.fields == {"rtp_port": 18747, "srtp_key": KEY, "codec_name": "L16PCM",
                             "codec_samplerate": 16000}
    upd = sim.wait_for(ps.PLEQ_CMD_C2P_DEVICE_UPDATE, since=seen)
    assert upd.fields == {"display_name": "Bob", "conversation_id": "conv-1", "inc_call_type": 1}
    assert "inline:" not in drv.log()


def test_old_framing_call(run, transport):
    sim, drv = run(transport, new_framing=False)
    pair(sim, drv, transport, STATUS_PAIREDSIGNIN)
    mark = drv.mark()
    sim.send_call_start(20002, KEY)
    sim.send_dtmf(11, 0)
    sim.send_call_end(hung_up=0)
    drv.wait_line("DEV destroy_rtp", since=mark)
    assert drv.device(mark) == ["create_rtp %d 20002 %s" % (0x7F000001, KEY.encode().hex()),
                                "hid %d 0b00" % HID_DTMF, "destroy_rtp"]


# ---------------------------------------------------------------------------
# The PC's state and the phone's lock, by the phone's version


@pytest.mark.parametrize("version", [0, 1, 2])
def test_pc_status_and_phone_lock_by_version(run, transport, version):
    sim, drv = run(transport, new_framing=version != 0, version=max(version, 1))
    pair(sim, drv, transport, STATUS_PAIREDSIGNIN)
    seen = sim.mark()
    drv.send("pc_status 4")
    if version == 2:
        sim.wait_for(ps.PLEQ_CMD_C2P_UPDATE_PC_STATUS, since=seen, where=lambda f: f.fields == {"pc_status": 4})
        assert sim.frames(ps.PLEQ_CMD_C2P_PHONE_LOCK) == []
    else:
        lock = sim.wait_for(ps.PLEQ_CMD_C2P_PHONE_LOCK, since=seen)
        assert lock.framing == ("old" if version == 0 else "new")
        assert lock.fields["phone_lock"] == 1
        assert sim.locked == 1
        seen = sim.mark()
        drv.send("pc_status 0")
        assert sim.wait_for(ps.PLEQ_CMD_C2P_PHONE_LOCK, since=seen).fields["phone_lock"] == 0
    # Signed out by Lync: older phones are locked first.
    seen, mark = sim.mark(), drv.mark()
    drv.send("post 18 0")
    sim.wait_for(ps.PLEQ_CMD_C2P_CLT_SING_OUT, since=seen)
    drv.wait_status(STATUS_PAIRED, since=mark)
    locks = sim.frames(ps.PLEQ_CMD_C2P_PHONE_LOCK, since=seen)
    assert [f.fields["phone_lock"] for f in locks] == ([] if version == 2 else [1])


# ---------------------------------------------------------------------------
# Broken and hostile phones: reconnections are bounded and spaced, and only a
# frame from the phone counts as its sign of life


def connections_since(sim, first):
    return sim.connections[first:]


@pytest.mark.parametrize("transport,reconnections,reason", [
    # The plain probe is taken and the connection dropped: two reconnections
    # that bring no frame, then the stop for the lost phone.
    ("tcp", 2, "3"),
    # TLS cannot even finish its handshake: the first reconnection fails.
    ("tls", 1, "2"),
])
def test_hostile_accept_and_close_is_bounded(run, transport, reconnections, reason):
    sim, drv = run(transport)
    pair(sim, drv, transport)
    first, mark = len(sim.connections), drv.mark()
    sim.misbehaviour = "accept-and-close"
    sim.drop()
    m = drv.wait_status(STATUS_IDLE, since=mark, timeout=WAIT)
    assert m.group(2) == reason
    assert drv.statuses(mark) == [STATUS_UNPAIRING, STATUS_IDLE]
    assert drv.device(mark)[-3:] == ["destroy_rtp", "unplug", "close"]
    time.sleep(0.3)  # nothing more may come
    made = connections_since(sim, first)
    assert [c.transport for c in made] == ["accepted-and-closed"] * reconnections
    if reconnections == 2:
        assert "no frame from the phone after 2 reconnections" in drv.log()
        # The second came after the spacing of 1 s, not at once (the bound
        # leaves room for a late accept of the first).
        gap = made[1].accepted - made[0].accepted
        assert gap >= 0.5, gap


def test_hostile_tls13_phone_refusing_our_certificate_is_bounded(run):
    sim, drv = run("tls", misbehaviour="tls13-reject-after-handshake")
    drv.send("start")
    m = drv.wait_status(STATUS_IDLE, timeout=WAIT)
    assert m.group(2) == "3"
    assert drv.statuses() == [STATUS_CONNECTING, STATUS_PAIRING, STATUS_UNPAIRING, STATUS_IDLE]
    time.sleep(0.3)
    assert [c.transport for c in sim.connections] == ["tls13-rejected"] * 3
    assert "SSL_connect success" in drv.log()
    assert drv.log().count("SSL_connect success") == 3
    assert drv.device() == []


def test_hostile_silent_after_connect_is_reconnected_then_stopped(run, transport):
    sim, drv = run(transport, keepalive_ms=300, misbehaviour="silent-after-connect")
    drv.send("start")
    m = drv.wait_status(STATUS_IDLE, timeout=WAIT)
    assert m.group(2) == "3"
    assert drv.statuses() == [STATUS_CONNECTING, STATUS_PAIRING, STATUS_UNPAIRING, STATUS_IDLE]
    assert len(sim.connections) == 3
    assert len(sim.frames(ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE)) == 3
    assert sim.frames(ps.PLEQ_CMD_C2P_KEEPALIVE) == [], "no keepalive before the phone answered"
    assert drv.log().count("3 times not receive the corvane phone keepalive") == 3


def test_hostile_code_question_is_kept_after_the_phone_fell_silent_in_pin_check(run, transport):
    sim, drv = run(transport, keepalive_ms=300, pair_mode=1)
    drv.send("start")
    drv.wait_line("UI NEED_PAIR_CODE 0")
    # The phone falls silent while the user types the code.
    sim.silent = True
    mark = drv.mark()
    drv.send("pin 123456")
    m = drv.wait_status(STATUS_IDLE, since=mark, timeout=WAIT)
    assert m.group(2) == "3"
    # The next pairing asks the question again, the phone's id being another.
    sim.silent = False
    seen, mark = sim.mark(), drv.mark()
    drv.send("start")
    drv.wait_line("UI NEED_PAIR_CODE 0", since=mark)
    asked = names(sim.frames(since=seen))
    assert ps.PLEQ_CMD_C2P_GET_PAIRING_MODE in asked
    assert ps.PLEQ_CMD_C2P_GET_DEV_INFO not in asked


def test_hostile_any_non_zero_trans_type_speaks_tls(run):
    sim, drv = run("tls", trans_type=2)
    pair(sim, drv, "tls")
    assert sim.frames()[0].cmd == ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE
    assert "TransType=1" in drv.ini()


def test_hostile_long_old_framing_credentials_arrive_as_three_frames(run, transport):
    sim, drv = run(transport, new_framing=False)
    pair(sim, drv, transport)
    seen = sim.mark()
    record = b"s" * 255 + b"\0" + b"alice".ljust(256, b"\0") + b"p" * 255 + b"\0"
    drv.send("post 10 0 " + record.hex())
    frames = sim.wait_count(None, 3, since=seen)
    assert names(frames) == [ps.PLEQ_CMD_C2P_CFG_SIP_URI, ps.PLEQ_CMD_C2P_CFG_AUTH_URI,
                             ps.PLEQ_CMD_C2P_CFG_PASSWORD]
    assert frames[0].fields["sip_uri"] == "s" * 254
    assert frames[2].fields["password"] == "p" * 254
    assert "p" * 20 not in drv.log()


def test_hostile_line_ends_from_the_phone_stay_in_one_log_line(run, transport):
    forged = "Desk\r\n[01/01/2026 : 00:00:00.000]  ERR: forged"
    sim, drv = run(transport, new_framing=False, device=ps.DeviceInfo(device_name=forged))
    pair(sim, drv, transport)
    log = drv.log()
    assert "device_name: Desk\\r\\n[01/01/2026 : 00:00:00.000]  ERR: forged\r\n" in log
    assert "\r\n[01/01/2026 : 00:00:00.000]  ERR: forged" not in log


# ---------------------------------------------------------------------------
# A lost first connection must not leave pairing stuck


def _no_tls_credentials(monkeypatch):
    """The drivers started from here have no TLS credentials in their data
    folder and keep the settings a run before them saved."""
    monkeypatch.setenv("PAIR_DRIVER_NO_PKI", "1")
    monkeypatch.setenv("PAIR_DRIVER_KEEP_INI", "1")


def test_lost_plain_connection_without_credentials_keeps_plain_tcp(run, tmp_path, monkeypatch):
    # A plain phone drops the probe's connection while pairing: without TLS
    # credentials the next start stays plain (said once, naming the file) and
    # pairs with the phone once it behaves; a restart keeps plain TCP too.
    _no_tls_credentials(monkeypatch)
    sim, drv = run("tcp", keepalive_ms=300, misbehaviour="accept-and-close")
    drv.send("start")
    drv.wait_status(STATUS_IDLE, timeout=30)
    assert "TransType=0" in drv.ini()
    log = drv.log()
    assert log.count("no switch to TLS: cannot read ") == 1, log
    assert "Corvane_Pleq_Connector.cer" in log
    assert "Couldn't read pleq certificate file!" not in log
    sim.misbehaviour = None
    mark = drv.mark()
    drv.send("start")
    drv.wait_status(STATUS_PAIRED, timeout=30, since=mark)
    assert sim.conn.transport == "tcp"
    assert "TransType=0" in drv.ini()

    appdata = drv.appdata
    drv.close()
    sim.misbehaviour = "accept-and-close"
    again = Driver(appdata, sim.port, "tcp", keepalive_ms=300)
    try:
        again.send("start")
        again.wait_status(STATUS_IDLE, timeout=30)
        sim.misbehaviour = None
        mark = again.mark()
        again.send("start")
        again.wait_status(STATUS_PAIRED, timeout=30, since=mark)
        assert sim.conn.transport == "tcp"
        assert "TransType=0" in again.ini()
    finally:
        again.close()


def test_unreadable_credentials_with_tls_configured_fall_back_to_plain_tcp(run, monkeypatch):
    # TransType says TLS but the credentials are missing: the link cannot be
    # built, which counts as a TLS failure, so the next start is plain.
    _no_tls_credentials(monkeypatch)
    sim, drv = run("tcp", driver_transport="tls")
    drv.send("start")
    drv.wait_status(STATUS_IDLE, timeout=30)
    assert "TransType=0" in drv.ini()
    mark = drv.mark()
    drv.send("start")
    drv.wait_status(STATUS_PAIRED, timeout=30, since=mark)
    assert sim.conn.transport == "tcp"


def test_paired_information_acknowledged_but_never_answered_is_asked_again(run, transport):
    # The phone acknowledges the first GET_PAIRED_INFO and drops it; it then
    # says nothing, the PC reconnects and asks again on the new connection.
    sim, drv = run(transport, keepalive_ms=300)
    asked = []

    def first_dropped(s, frame):
        asked.append(frame)
        if len(asked) > 1:
            ps.PhoneSim._on_get_paired_info(s, frame)

    sim.on(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO, first_dropped)
    drv.send("start")
    drv.wait_status(STATUS_PAIRED, timeout=30)
    assert len(asked) >= 2
    assert len({f.conn for f in asked}) >= 2, "asked again on the same connection only"


def test_pc_killed_and_restarted_at_once_pairs_again(tmp_path, transport, monkeypatch):
    # A PC killed while paired and started again at once numbers its requests
    # afresh from a random value: the phone, which still remembers the last
    # run's numbers, takes none of them for a resend.
    sim = PhoneSim(transport=transport, pki_dir=PKI, keepalive="reply")
    first = second = None
    try:
        first = Driver(tmp_path / "appdata", sim.port, transport, keepalive_ms=300)
        first.send("start")
        first.wait_status(STATUS_PAIRED, timeout=30)
        first.proc.kill()
        first.proc.wait(timeout=20)
        first_conns = len(sim.connections)
        monkeypatch.setenv("PAIR_DRIVER_KEEP_INI", "1")
        second = Driver(tmp_path / "appdata", sim.port, transport, keepalive_ms=300)
        second.send("start")
        second.wait_status(STATUS_PAIRED, timeout=15)
        # Its very first question was taken as new, not as a resend.
        asked = [f for f in sim.frames(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO, duplicates=True) if f.conn > first_conns]
        assert asked and not asked[0].duplicate, asked[:1]
    finally:
        if first is not None and first.proc.poll() is None:
            first.proc.kill()
            first.proc.wait(timeout=20)
        try:
            if second is not None:
                second.close()
        finally:
            sim.close()


# ---------------------------------------------------------------------------
# A phone that floods or stalls the conversation


def test_hostile_paired_information_never_answered_stops_after_three_reconnections(run, transport):
    # The phone acknowledges every GET_PAIRED_INFO and answers none: the
    # acknowledgements keep it from counting as silent, the unanswered
    # request ends pairing after three reconnections, with the silent
    # phone's reason.
    sim, drv = run(transport, keepalive_ms=300)
    sim.on(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO, lambda s, frame: None)
    drv.send("start")
    m = drv.wait_status(STATUS_IDLE, timeout=60)
    assert m.group(2) == "3"
    assert len(sim.connections) == 4
    assert drv.log().count("no paired information from the phone after 3 reconnections") == 1


def test_hostile_frame_flood_from_a_paired_phone_leaves_the_log_small(run, transport):
    sim, drv = run(transport, keepalive_ms=300)
    pair(sim, drv, transport)
    before = len(drv.log().encode())
    statuses = drv.mark()
    # 200,000 small frames, neither request nor acknowledgement (so not
    # acknowledged either): each is handed to its handler, which logs.
    frame = ps.HEADER.pack(ps.PLEQ_CMD_P2C_SIP_VERSION, 2, 0, sim.version, 1, 2) + b"v\x00"
    chunk = frame * 10000
    for _ in range(20):
        assert sim.conn.write(chunk)
    seen = sim.mark()
    # The PC is still there for the phone: its next keepalive comes in time.
    sim.wait_for(ps.PLEQ_CMD_C2P_KEEPALIVE, since=seen, timeout=5)
    assert [s for s in drv.statuses(since=statuses)] == []
    grown = len(drv.log().encode()) - before
    assert grown <= 100 * 1024, grown
