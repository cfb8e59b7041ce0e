"""Self-tests of the phone simulator: a small connector stand-in written here
frames commands by hand (old and new framing, acknowledgements, repeats, TLS
with the test PKI) and checks the simulator's bytes against the wire layout."""
import os
import socket
import ssl
import struct
import subprocess
import sys
import time
import warnings

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import phone_sim as ps  # noqa: E402
from child import WAIT, readline_within, reap  # noqa: E402
from phone_sim import PhoneSim  # noqa: E402

NEW = struct.Struct("<BBBBII")


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    folder = os.environ.get("PLEQ_TEST_PKI_DIR")
    if folder and os.path.exists(os.path.join(folder, "phone.crt")):
        return folder
    folder = str(tmp_path_factory.mktemp("pki"))
    subprocess.run(["bash", os.path.join(HERE, "make_test_pki.sh"), folder], check=True,
                   capture_output=True, timeout=120)
    return folder


def client_context(pki, with_cert=True):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    # Like the connector, tell a close without notification from a clean one.
    ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    ctx.check_hostname = False
    ctx.load_verify_locations(os.path.join(pki, "ca.crt"))
    if with_cert:
        ctx.load_cert_chain(os.path.join(pki, "client.crt"), os.path.join(pki, "client.key"))
    return ctx


def unexpected_eof(e):
    return isinstance(e, ssl.SSLEOFError) or getattr(e, "reason", None) == "UNEXPECTED_EOF_WHILE_READING"


def jtext(*members):
    """The formatted JSON text of (key, value-as-written) members, with its zero."""
    if not members:
        return b"{\n}\0"
    return ("{\n" + ",\n".join('\t"%s":\t%s' % m for m in members) + "\n}").encode() + b"\0"


class Pc:
    """The connector's side of the link, reduced to framing by hand."""

    def __init__(self, port, ctx=None):
        raw = socket.create_connection(("127.0.0.1", port), timeout=5)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = ctx.wrap_socket(raw, suppress_ragged_eofs=False) if ctx else raw
        self.buf = b""
        self.seq = 0

    def close(self):
        self.sock.close()

    def send_old(self, cmd, payload=b""):
        self.sock.sendall(bytes([cmd, len(payload)]) + payload)

    def send_new(self, cmd, payload=b"", seq=None, kind=0, version=2):
        if seq is None:
            self.seq += 1
            seq = self.seq
        self.sock.sendall(NEW.pack(cmd, kind, 0, version, seq, len(payload)) + payload)
        return seq

    def ack(self, frame):
        cmd, _, _, version, seq, _ = frame[0]
        self.sock.sendall(NEW.pack(cmd, 1, 0, version, seq, 0))

    def _fill(self, count, timeout):
        deadline = time.monotonic() + timeout
        while len(self.buf) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except (socket.timeout, ssl.SSLWantReadError):
                return False
            if not data:
                raise EOFError("phone closed the link")
            self.buf += data
        return True

    def old(self, timeout=3.0):
        """(cmd, payload) of the next old frame."""
        assert self._fill(2, timeout), "no old frame"
        assert self._fill(2 + self.buf[1], timeout), "old frame cut short"
        cmd, n = self.buf[0], self.buf[1]
        frame, self.buf = (cmd, self.buf[2:2 + n]), self.buf[2 + n:]
        return frame

    def new(self, timeout=3.0):
        """(header tuple, payload) of the next new frame."""
        assert self._fill(12, timeout), "no new frame"
        head = NEW.unpack(self.buf[:12])
        assert self._fill(12 + head[5], timeout), "new frame cut short"
        frame = (head, self.buf[12:12 + head[5]])
        self.buf = self.buf[12 + head[5]:]
        return frame

    def quiet(self, seconds):
        """True when nothing arrives for `seconds`."""
        return not self._fill(len(self.buf) + 1, seconds)

    def request(self, cmd, payload=b""):
        """A new-framing request; checks the phone's acknowledgement bytes."""
        seq = self.send_new(cmd, payload)
        head, body = self.new()
        assert NEW.pack(*head) + body == NEW.pack(cmd, 1, 0, 2, seq, 0)
        return seq

    def answer(self, cmd, version=2):
        """The phone's next request, which must be `cmd`; acknowledged."""
        frame = self.new()
        head = frame[0]
        assert (head[0], head[1], head[2], head[3]) == (cmd, 0, 0, version), head
        self.ack(frame)
        return frame[1]

    def go_new(self):
        """Probe, then the first new-framing request, as the connector starts."""
        self.send_old(ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE)
        assert self.old() == (ps.PLEQ_CMD_P2C_NOTIFY_SUPPORT_NEW_FORMATE, b"")


@pytest.fixture
def sim():
    with PhoneSim(keepalive="off") as s:
        yield s


def connect(sim, ctx=None, wait=True):
    """A connection to the phone; `wait` until the phone counts it as set up."""
    ready = len([c for c in sim.connections if c.ready.is_set()])
    pc = Pc(sim.port, ctx)
    if wait:
        sim.wait_connection(ready + 1)
    return pc


# ---------------------------------------------------------------------------
# The pairing road in each framing


@pytest.mark.parametrize("transport", ["tcp", "tls"])
def test_new_framing_road(pki, transport):
    with PhoneSim(transport=transport, pki_dir=pki, conv_id="stored-id", pair_mode=1,
                  keepalive="off") as sim:
        pc = connect(sim, client_context(pki) if transport == "tls" else None)
        pc.go_new()

        pc.request(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)
        assert pc.answer(ps.PLEQ_CMD_P2C_PAIRED_INFO) == jtext(
            ("phone_mac", '"02:00:00:00:00:01"'), ("phone_ip", '"127.0.0.1"'),
            ("phone_name", '"Pleq Test Phone"'), ("pair_conv_id", '"stored-id"'))

        pc.request(ps.PLEQ_CMD_C2P_GET_PAIRING_MODE)
        assert pc.answer(ps.PLEQ_CMD_P2C_PAIRING_MODE_RESULT) == jtext(("pair_mode", "1"))

        pc.request(ps.PLEQ_CMD_C2P_PIN_VERIFICATION, jtext(("pair_code", '"111111"')))
        assert pc.answer(ps.PLEQ_CMD_P2C_VERIFICATION_RESULT) == jtext(("pair_code_ver_result", "1"))
        pc.request(ps.PLEQ_CMD_C2P_PIN_VERIFICATION, jtext(("pair_code", '"123456"')))
        assert pc.answer(ps.PLEQ_CMD_P2C_VERIFICATION_RESULT) == jtext(("pair_code_ver_result", "0"))
        assert sim.codes == ["111111", "123456"]

        pc.request(ps.PLEQ_CMD_C2P_GET_DEV_INFO)
        assert pc.answer(ps.PLEQ_CMD_P2C_DEV_INFO) == jtext(
            ("device_name", '"Pleq Test Phone"'), ("device_vid", "4617"), ("device_pid", "1"),
            ("device_rev", "256"), ("codec_name", '"L16PCM"'), ("codec_samplerate", "16000"),
            ("sw_version", '"1.0.0.1"'), ("sip_version", '"2.0"'),
            ("update_url", '"http://127.0.0.1/update"'),
            ("device_gruu", '"sip:phone@pleq.test;gr=urn:uuid:0"'))

        pc.request(ps.PLEQ_CMD_C2P_VERSION_INFO, jtext(
            ("pleq_version", '"6.0.10.0"'), ("connect_type", "0"), ("pair_conv_id", '"pc-id"')))
        pc.request(ps.PLEQ_CMD_C2P_UPDATE_PC_STATUS, jtext(("pc_status", "4")))
        sim.wait_for(ps.PLEQ_CMD_C2P_UPDATE_PC_STATUS)
        assert (sim.pc_version, sim.pc_conv_id, sim.conv_id, sim.pc_status) == \
            ("6.0.10.0", "pc-id", "pc-id", 4)

        sent = sim.send_active_ok()
        assert pc.answer(ps.PLEQ_CMD_P2C_ACTIVE_OK) == b""
        assert sent.seq == 6

        pin = sim.wait_for(ps.PLEQ_CMD_C2P_PIN_VERIFICATION)
        assert (pin.framing, pin.seq, pin.version, pin.fields) == ("new", 3, 2, {"pair_code": "111111"})
        assert [f.cmd for f in sim.frames()] == [
            0x66, 0x19, 0x1e, 0x1c, 0x1c, 0x16, 0x67, 0x68]
        if transport == "tls":
            assert sim.conn.tls_version == "TLSv1"
            subject = dict(x[0] for x in sim.conn.peer_cert["subject"])
            assert subject["commonName"] == "Corvane Pleq Connector Test"
        pc.close()
        sim.check()


def test_old_framing_road(sim):
    sim.new_framing = False
    sim.auto_active_ok = True
    pc = connect(sim)
    pc.send_old(ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE)
    assert pc.quiet(0.4)

    pc.send_old(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)
    cmd, body = pc.old()
    assert cmd == ps.PLEQ_CMD_P2C_PAIRED_INFO and len(body) == 144
    assert body == (b"02:00:00:00:00:01".ljust(32, b"\0") + b"127.0.0.1".ljust(32, b"\0")
                    + b"Pleq Test Phone".ljust(32, b"\0") + b"\0" * 48)

    pc.send_old(ps.PLEQ_CMD_C2P_GET_PAIRING_MODE)
    assert pc.old() == (ps.PLEQ_CMD_P2C_PAIRING_MODE_RESULT, b"\x00")
    pc.send_old(ps.PLEQ_CMD_C2P_PIN_VERIFICATION, b"123456\0")
    assert pc.old() == (ps.PLEQ_CMD_P2C_VERIFICATION_RESULT, b"\x00\x00\x00\x00")

    pc.send_old(ps.PLEQ_CMD_C2P_GET_DEV_INFO)
    assert [pc.old() for _ in range(4)] == [
        (ps.PLEQ_CMD_P2C_DEV_NAME, b"Pleq Test Phone\0"), (ps.PLEQ_CMD_P2C_DEV_VID, b"\x12\x09"),
        (ps.PLEQ_CMD_P2C_DEV_PID, b"\x00\x01"), (ps.PLEQ_CMD_P2C_DEV_REV, b"\x01\x00")]

    pc.send_old(ps.PLEQ_CMD_C2P_PLEQ_VERSION, b"6.0.10.0\0")
    pc.send_old(ps.PLEQ_CMD_C2P_CONNECT_TYPE, b"\0\0\0\0")
    pc.send_old(ps.PLEQ_CMD_C2P_PAIR_CONV_ID, b"pc-id".ljust(48, b"\0"))
    assert pc.old() == (ps.PLEQ_CMD_P2C_ACTIVE_OK, b"")
    pc.send_old(ps.PLEQ_CMD_C2P_PHONE_LOCK, b"\x01\0\0\0")
    sim.wait_for(ps.PLEQ_CMD_C2P_PHONE_LOCK)
    assert (sim.pc_version, sim.pc_conv_id, sim.locked) == ("6.0.10.0", "pc-id", 1)
    assert all(f.framing == "old" and f.seq is None for f in sim.frames(direction=None))
    sim.check()


@pytest.mark.parametrize("framing", ["old", "new"])
def test_conflict_is_the_four_address_bytes(sim, framing):
    sim.conflict = "192.168.1.20"
    sim.new_framing = framing == "new"
    pc = connect(sim)
    if framing == "new":
        pc.go_new()
        pc.request(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)
        assert pc.answer(ps.PLEQ_CMD_P2C_PAIRED_INFO) == bytes([192, 168, 1, 20])
    else:
        pc.send_old(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)
        assert pc.old() == (ps.PLEQ_CMD_P2C_PAIRED_INFO, bytes([192, 168, 1, 20]))
    sim.check()


def test_version_byte_of_the_phone_and_of_its_acknowledgements(sim):
    sim.version = 1
    pc = connect(sim)
    pc.go_new()
    seq = pc.send_new(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO, version=2)
    assert pc.new() == ((ps.PLEQ_CMD_C2P_GET_PAIRED_INFO, 1, 0, 2, seq, 0), b"")
    head, _ = pc.new()
    assert head[:4] == (ps.PLEQ_CMD_P2C_PAIRED_INFO, 0, 0, 1)


@pytest.mark.parametrize("new_framing", [True, False])
def test_phone_frames_new_once_it_answered_the_probe(sim, new_framing):
    sim.new_framing = new_framing
    pc = connect(sim)
    sim.send_keepalive()
    assert pc.old() == (ps.PLEQ_CMD_P2C_KEEPALIVE, b"")
    pc.send_old(ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE)
    if new_framing:
        assert pc.old() == (ps.PLEQ_CMD_P2C_NOTIFY_SUPPORT_NEW_FORMATE, b"")
        sim.send_keepalive()
        assert pc.new() == ((ps.PLEQ_CMD_P2C_KEEPALIVE, 0, 0, 2, 1, 0), b"")
    else:
        sim.wait_for(ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE)
        sim.send_keepalive()
        assert pc.old() == (ps.PLEQ_CMD_P2C_KEEPALIVE, b"")


# ---------------------------------------------------------------------------
# Delivery: resends, acknowledgements, duplicates


def test_unacknowledged_request_is_sent_four_times(sim):
    pc = connect(sim)
    pc.go_new()
    pc.request(ps.PLEQ_CMD_C2P_GET_DEV_INFO)
    first = pc.new()
    start = time.monotonic()
    times, copies = [], []
    while pc._fill(len(pc.buf) + 1, 1.6):
        copies.append(pc.new())
        times.append(time.monotonic() - start)
    assert copies == [first] * 3
    # About 300, 550 and 850 ms after the first sending.
    assert 0.25 <= times[0] <= 0.5
    assert 0.2 <= times[1] - times[0] <= 0.4
    assert 0.25 <= times[2] - times[1] <= 0.45
    assert len(sim.frames(ps.PLEQ_CMD_P2C_DEV_INFO, direction="tx")) == 4
    assert [f.resend for f in sim.frames(ps.PLEQ_CMD_P2C_DEV_INFO, direction="tx")] == \
        [False, True, True, True]


def test_acknowledged_request_is_not_resent(sim):
    pc = connect(sim)
    pc.go_new()
    pc.request(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)
    pc.answer(ps.PLEQ_CMD_P2C_PAIRED_INFO)
    assert pc.quiet(1.0)
    sim.wait_for(ps.PLEQ_CMD_P2C_PAIRED_INFO, direction="rx", acks=True)
    assert len(sim.frames(ps.PLEQ_CMD_P2C_PAIRED_INFO, direction="tx")) == 1
    sim.check()


def test_repeated_request_is_acknowledged_but_answered_once(sim):
    sim.dup_window = 0.5
    pc = connect(sim)
    pc.go_new()
    for repeat in (False, True):
        pc.send_new(ps.PLEQ_CMD_C2P_GET_DEV_INFO, seq=7)
        assert pc.new() == ((ps.PLEQ_CMD_C2P_GET_DEV_INFO, 1, 0, 2, 7, 0), b"")
        if not repeat:
            pc.answer(ps.PLEQ_CMD_P2C_DEV_INFO)
    assert pc.quiet(0.2)
    frames = sim.frames(ps.PLEQ_CMD_C2P_GET_DEV_INFO, duplicates=True)
    assert [f.duplicate for f in frames] == [False, True]

    # Same number, other command: a new request.
    pc.send_new(ps.PLEQ_CMD_C2P_GET_PAIRING_MODE, seq=7)
    pc.new()
    assert pc.answer(ps.PLEQ_CMD_P2C_PAIRING_MODE_RESULT) == jtext(("pair_mode", "0"))

    # Once the window is over, the same request counts again.
    time.sleep(0.6)
    pc.send_new(ps.PLEQ_CMD_C2P_GET_DEV_INFO, seq=7)
    pc.new()
    pc.answer(ps.PLEQ_CMD_P2C_DEV_INFO)
    sim.check()


def test_end_of_pairing_clears_filter_and_numbering(sim):
    pc = connect(sim)
    pc.go_new()
    pc.send_new(ps.PLEQ_CMD_C2P_GET_DEV_INFO, seq=1)
    pc.new()
    assert pc.answer(ps.PLEQ_CMD_P2C_DEV_INFO) and sim.frames(direction="tx")[-1].seq == 1
    pc.send_new(ps.PLEQ_CMD_COM_UN_PAIR, seq=2)
    pc.new()
    sim.wait_for(ps.PLEQ_CMD_COM_UN_PAIR)
    # The connector numbers from 1 again after a new start.
    pc.send_new(ps.PLEQ_CMD_C2P_GET_DEV_INFO, seq=1)
    pc.new()
    pc.answer(ps.PLEQ_CMD_P2C_DEV_INFO)
    assert sim.frames(ps.PLEQ_CMD_P2C_DEV_INFO, direction="tx")[-1].seq == 1
    sim.check()


def test_phone_farewell_ends_its_pairing_state(sim):
    pc = connect(sim)
    pc.go_new()
    pc.request(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)
    pc.answer(ps.PLEQ_CMD_P2C_PAIRED_INFO)
    # Each farewell ends the phone's pairing: the next request is number 1.
    for send, cmd, seq in [(sim.send_un_pair, ps.PLEQ_CMD_COM_UN_PAIR, 2),
                           (sim.send_close_fd, ps.PLEQ_CMD_COM_CLOSE_FD, 1),
                           (sim.send_disable, ps.PLEQ_CMD_P2C_PLEQ_DISABLE, 1)]:
        frame = send()
        head, _ = pc.new()
        assert (head[0], head[4]) == (cmd, seq) == (frame.cmd, frame.seq)
        pc.ack((head, b""))
    sim.check()


def test_silent_phone_neither_acknowledges_nor_answers(sim):
    sim.silent = True
    pc = connect(sim)
    pc.send_old(ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE)
    pc.send_new(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)
    assert pc.quiet(0.5)
    assert [f.cmd for f in sim.frames()] == [0x66, 0x19]


def test_acknowledgement_filter_holds_back_chosen_acks(sim):
    sim.ack_filter = lambda f: f.cmd != ps.PLEQ_CMD_C2P_KEEPALIVE
    pc = connect(sim)
    pc.go_new()
    pc.send_new(ps.PLEQ_CMD_C2P_KEEPALIVE)
    assert pc.quiet(0.3)
    pc.request(ps.PLEQ_CMD_C2P_LYNC_INACTIVE)


# ---------------------------------------------------------------------------
# Keepalive


def test_periodic_keepalive_starts_with_paired_information():
    with PhoneSim(keepalive="periodic", keepalive_interval=0.2) as sim:
        sim.new_framing = False
        pc = connect(sim)
        assert pc.quiet(0.5)
        pc.send_old(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)
        assert pc.old()[0] == ps.PLEQ_CMD_P2C_PAIRED_INFO
        start = time.monotonic()
        assert [pc.old(1.0) for _ in range(3)] == [(ps.PLEQ_CMD_P2C_KEEPALIVE, b"")] * 3
        assert 0.4 <= time.monotonic() - start <= 1.2
        sim.keepalive = "off"
        pc.quiet(0.25)  # lets one keepalive already on its way arrive
        assert pc.quiet(0.5)


def test_keepalive_reply_answers_each_keepalive(sim):
    sim.keepalive = "reply"
    pc = connect(sim)
    pc.go_new()
    pc.request(ps.PLEQ_CMD_C2P_KEEPALIVE)
    assert pc.answer(ps.PLEQ_CMD_P2C_KEEPALIVE) == b""
    sim.keepalive = "off"
    pc.request(ps.PLEQ_CMD_C2P_KEEPALIVE)
    assert pc.quiet(0.4)


# ---------------------------------------------------------------------------
# Payloads the phone writes, both framings

PHONE_PAYLOADS = [
    (ps.PLEQ_CMD_P2C_CALL_START, {"rtp_port": 20000, "strp_key": "1 AES_CM_128_HMAC_SHA1_80 inline:k"},
     b"\x00\x00\x4e\x20" + b"1 AES_CM_128_HMAC_SHA1_80 inline:k\0",
     jtext(("rtp_port", "20000"), ("strp_key", '"1 AES_CM_128_HMAC_SHA1_80 inline:k"'))),
    (ps.PLEQ_CMD_P2C_CALL_END, {"hung_up": 1}, b"\x01\0\0\0", jtext(("hung_up", "1"))),
    (ps.PLEQ_CMD_P2C_CALL_END, {"hung_up": 0, "need_clean": 0}, b"\0\0\0\0",
     jtext(("hung_up", "0"), ("need_clean", "0"))),
    (ps.PLEQ_CMD_P2C_CALL_DTMF_VALUE, {"dtmf_key": 11, "dtmf_type": 1}, b"\x0b\x01",
     jtext(("dtmf_key", "11"), ("dtmf_type", "1"))),
    (ps.PLEQ_CMD_P2C_VERIFICATION_RESULT, {"pair_code_ver_result": 1}, b"\x01\0\0\0",
     jtext(("pair_code_ver_result", "1"))),
    (ps.PLEQ_CMD_P2C_PAIR_MODE_SWITCH, {"pair_mode": 1}, b"\x01", jtext(("pair_mode", "1"))),
    (ps.PLEQ_CMD_P2C_GRUU, {"device_gruu": "sip:a;gr"}, b"sip:a;gr\0", jtext(("device_gruu", '"sip:a;gr"'))),
    (ps.PLEQ_CMD_P2C_SEND_UPDATE_URL, {"update_url": "https://u/x"}, b"https://u/x\0",
     jtext(("update_url", '"https://u/x"'))),
    (ps.PLEQ_CMD_P2C_SIP_VERSION, {"sip_version": "2.1"}, b"2.1\0", b"2.1\0"),
    (ps.PLEQ_CMD_P2C_SYSLOG_INFO, {"operate_type": 1}, b"", jtext(("operate_type", "1"))),
    (ps.PLEQ_CMD_P2C_DEV_VID, {"device_vid": 0x1209}, b"\x12\x09", None),
    (ps.PLEQ_CMD_P2C_DEV_NAME, {"device_name": "Desk"}, b"Desk\0", None),
    (ps.PLEQ_CMD_P2C_ACCEPT_CALL, {}, b"", b""),
    (ps.PLEQ_CMD_P2C_NOFITY_INACTIVE, {}, b"", b""),
]


@pytest.mark.parametrize("framing", ["old", "new"])
def test_phone_payloads(sim, framing):
    pc = connect(sim)
    if framing == "new":
        pc.go_new()
        pc.request(ps.PLEQ_CMD_C2P_GET_PAIRING_MODE)
        pc.answer(ps.PLEQ_CMD_P2C_PAIRING_MODE_RESULT)
    for cmd, fields, old, new in PHONE_PAYLOADS:
        if framing == "new" and new is None:
            with pytest.raises(ValueError):
                sim.send(cmd, fields)
            continue
        sim.send(cmd, fields)
        if framing == "old":
            assert pc.old() == (cmd, old), hex(cmd)
        else:
            assert pc.answer(cmd) == new, hex(cmd)


def test_named_senders():
    with PhoneSim(keepalive="off", new_framing=False) as sim:
        pc = connect(sim)
        sim.send_call_start(18000, "key")
        assert pc.old() == (ps.PLEQ_CMD_P2C_CALL_START, b"\x00\x00\x46\x50key\0")
        sim.send_call_end(hung_up=0)
        assert pc.old() == (ps.PLEQ_CMD_P2C_CALL_END, b"\0\0\0\0")
        sim.send_dtmf(5, 2)
        assert pc.old() == (ps.PLEQ_CMD_P2C_CALL_DTMF_VALUE, b"\x05\x02")
        sim.send_active_failed()
        assert pc.old() == (ps.PLEQ_CMD_P2C_ACTIVE_FAILED, b"")
        sim.send_paired_info(phone_mac="aa", pair_conv_id="x" * 60)
        _, body = pc.old()
        assert body[:3] == b"aa\0" and body[96:] == b"x" * 47 + b"\0"


def test_dev_info_members_can_be_left_out(sim):
    pc = connect(sim)
    pc.go_new()
    pc.request(ps.PLEQ_CMD_C2P_GET_PAIRING_MODE)
    pc.answer(ps.PLEQ_CMD_P2C_PAIRING_MODE_RESULT)
    sim.send_dev_info(omit=("codec_samplerate", "update_url"), device_name="Other")
    body = pc.answer(ps.PLEQ_CMD_P2C_DEV_INFO)
    assert b'"codec_samplerate"' not in body and b'"update_url"' not in body
    assert body.startswith(b'{\n\t"device_name":\t"Other",\n')


# ---------------------------------------------------------------------------
# What the simulator reads from the connector

def new_frame(cmd, body, seq=1, version=2, kind=0, reserved=0):
    return struct.pack("<BBBBII", cmd, kind, reserved, version, seq, len(body)) + body


DEVICE_ACTIVE_JSON = jtext(("rtp_port", "18747"), ("srtp_key", '""'), ("codec_name", '"L16PCM"'),
                           ("codec_samplerate", "32000"))

DECODE_CASES = [
    ("old lock", bytes([0x1d, 4, 1, 0, 0, 0]), {"phone_lock": 1}, None),
    ("old sign-in", bytes([0x17, 2, 2, 0]), {"present_status": 2}, None),
    ("old syslog", bytes([0x1b, 8, 1, 1, 6, 0, 192, 168, 1, 10]),
     {"deadline": 1, "log_method": 1, "log_level": 6, "reserved": 0, "server_ip": "192.168.1.10"}, None),
    ("old device active",
     bytes([0x40, 132]) + (18747).to_bytes(4, "big") + b"1 AES inline:x".ljust(128, b"\0"),
     {"rtp_port": 18747, "srtp_key": "1 AES inline:x"}, None),
    ("old conv id", bytes([0x65, 48]) + b"abc".ljust(48, b"\0"), {"pair_conv_id": "abc"}, None),
    ("old update", bytes([0x42, 4]) + b"Bob\0", {"display_name": "Bob"}, None),
    ("new device active", new_frame(0x40, DEVICE_ACTIVE_JSON),
     {"rtp_port": 18747, "srtp_key": "", "codec_name": "L16PCM", "codec_samplerate": 32000}, None),
    ("new syslog", new_frame(0x1b, jtext(("deadline", "1"), ("log_method", "0"), ("log_level", "6"),
                                         ("server_ip", "-2147483521"))),
     {"deadline": 1, "log_method": 0, "log_level": 6, "server_ip": -2147483521}, None),
    ("new empty", new_frame(0x41, b""), {}, None),
    ("new request with version 1", new_frame(0x16, b"", version=1), {}, "request with version 1"),
    ("new JSON without zero", new_frame(0x68, jtext(("pc_status", "4"))[:-1]), None,
     "lacks its terminating zero"),
    ("new JSON members out of order",
     new_frame(0x67, jtext(("connect_type", "0"), ("pleq_version", '"1"'), ("pair_conv_id", '"x"'))),
     None, "expected ['pleq_version', 'connect_type', 'pair_conv_id']"),
    ("new JSON text member as number", new_frame(0x1c, jtext(("pair_code", "123456"))), None,
     "member pair_code is 123456"),
    ("new JSON compact", new_frame(0x68, b'{"pc_status":4}\0'), {"pc_status": 4}, "formatted layout"),
    ("new JSON missing", new_frame(0x68, b""), {}, "without its JSON payload"),
    ("new not JSON", new_frame(0x68, b"{pc_status\0"), None, "is not JSON"),
    ("new version info in old framing", bytes([0x67, 0]), None, "not an old-framing command"),
    ("old version text in new framing", new_frame(0x3b, b"1.0\0"), None, "not a new-framing command"),
    ("new probe", new_frame(0x66, b""), None, "not a new-framing command"),
    ("old lock cut short", bytes([0x1d, 2, 1, 0]), None, "field phone_lock cut short"),
    ("old lock too long", bytes([0x1d, 5, 1, 0, 0, 0, 0]), None, "payload is 5 bytes, layout wants 4"),
    ("old text without zero", bytes([0x1c, 3]) + b"123", None, "lacks its terminating zero"),
    ("unknown command", bytes([0x70, 0]), None, "unknown command 0x70"),
    ("ack of nothing", new_frame(0x2c, b"", seq=5, kind=1), None, "which the phone never sent"),
]


@pytest.mark.parametrize("name,raw,fields,error", DECODE_CASES, ids=[c[0] for c in DECODE_CASES])
def test_reading_the_connector(sim, name, raw, fields, error):
    pc = connect(sim)
    pc.sock.sendall(raw)
    frame = sim.wait_for(raw[0], acks=True)
    if fields is not None:
        assert frame.fields == fields
    if error is None:
        sim.check()
    else:
        sim.wait_until(lambda: sim.errors)
        assert any(error in e for e in sim.errors), sim.errors


@pytest.mark.parametrize("version,payload,error", [
    (2, b"xx", "acknowledgement of PLEQ_CMD_P2C_PAIRED_INFO with 2 payload bytes"),
    (3, b"", "seq 1 has version 3, request had 2"),
])
def test_acknowledgement_rules(sim, version, payload, error):
    pc = connect(sim)
    pc.go_new()
    pc.request(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)
    head, _ = pc.new()
    pc.sock.sendall(new_frame(head[0], payload, seq=head[4], version=version, kind=1))
    sim.wait_until(lambda: sim.errors)
    assert error in sim.errors[0]


def test_mixed_framings_in_one_read(sim):
    """After a reconnection the connector's old keepalive and its resent new
    request can share one read."""
    pc = connect(sim)
    pc.sock.sendall(bytes([0x66, 0]) + bytes([0x60, 0]) + new_frame(0x16, b"", seq=4))
    assert pc.old() == (ps.PLEQ_CMD_P2C_NOTIFY_SUPPORT_NEW_FORMATE, b"")
    assert pc.new() == ((0x16, 1, 0, 2, 4, 0), b"")
    pc.answer(ps.PLEQ_CMD_P2C_DEV_INFO)
    assert [(f.cmd, f.framing) for f in sim.frames()] == [(0x66, "old"), (0x60, "old"), (0x16, "new")]
    sim.check()


def test_frame_split_over_two_writes(sim):
    pc = connect(sim)
    pc.go_new()
    pc.request(ps.PLEQ_CMD_C2P_DEVICE_UN_ACTIVE)
    raw = new_frame(0x68, jtext(("pc_status", "1")), seq=3)
    pc.sock.sendall(raw[:7])
    time.sleep(0.1)
    pc.sock.sendall(raw[7:])
    assert sim.wait_for(0x68).fields == {"pc_status": 1}
    pc.sock.sendall(raw[:5])
    time.sleep(0.1)
    pc.close()
    sim.wait_closed()
    sim.wait_until(lambda: sim.errors)
    assert "5 bytes of an unfinished frame" in sim.errors[0]


# ---------------------------------------------------------------------------
# Hooks


def test_handlers_can_be_replaced(sim):
    sim.on(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO, lambda s, f: s.send_paired_info(phone_mac=None))
    sim.on(ps.PLEQ_CMD_C2P_GET_DEV_INFO, None)
    pc = connect(sim)
    pc.go_new()
    pc.request(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)
    assert b"phone_mac" not in pc.answer(ps.PLEQ_CMD_P2C_PAIRED_INFO)
    pc.request(ps.PLEQ_CMD_C2P_GET_DEV_INFO)
    assert pc.quiet(0.4)
    # Without its answer the phone still remembers what it was told.
    sim.on(ps.PLEQ_CMD_C2P_PIN_VERIFICATION, None)
    pc.request(ps.PLEQ_CMD_C2P_PIN_VERIFICATION, jtext(("pair_code", '"654321"')))
    assert pc.quiet(0.3)
    assert sim.codes == ["654321"]

    def broken(s, f):
        raise RuntimeError("boom")
    sim.on(ps.PLEQ_CMD_C2P_KEEPALIVE, broken)
    pc.request(ps.PLEQ_CMD_C2P_KEEPALIVE)
    pc.request(ps.PLEQ_CMD_C2P_LYNC_INACTIVE)  # the connection still serves
    assert "raised RuntimeError('boom')" in sim.errors[0]


def test_wait_for_reports_what_came_instead(sim):
    pc = connect(sim)
    pc.send_old(ps.PLEQ_CMD_C2P_KEEPALIVE)
    sim.wait_for(ps.PLEQ_CMD_C2P_KEEPALIVE)
    with pytest.raises(AssertionError, match="PLEQ_CMD_C2P_KEEPALIVE"):
        sim.wait_for(ps.PLEQ_CMD_C2P_GET_DEV_INFO, timeout=0.2)
    mark = sim.mark()
    with pytest.raises(AssertionError):
        sim.wait_for(ps.PLEQ_CMD_C2P_KEEPALIVE, timeout=0.2, since=mark)


# ---------------------------------------------------------------------------
# TLS and the network


def test_tls_needs_the_client_certificate(pki):
    with PhoneSim(transport="tls", pki_dir=pki, keepalive="off") as sim:
        with pytest.raises((ssl.SSLError, ConnectionError)):
            pc = Pc(sim.port, client_context(pki, with_cert=False))
            pc.send_old(ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE)
            pc.old()
        sim.wait_until(lambda: sim.connections and sim.connections[0].tls_failure)
        assert "CERTIFICATE" in sim.connections[0].tls_failure.upper()
        assert sim.conn is None


@pytest.mark.parametrize("refusal", ["alert", "plain", "close"])
def test_plain_phone_refuses_tls(pki, refusal):
    with PhoneSim(transport="tcp", tls_refusal=refusal, keepalive="off") as sim:
        with pytest.raises(ssl.SSLError) as err:
            Pc(sim.port, client_context(pki))
        # A refusal by alert or by plain bytes is a protocol error, a closed
        # connection is not.
        assert unexpected_eof(err.value) == (refusal == "close"), repr(err.value)
        sim.wait_until(lambda: sim.connections and sim.connections[0].tls_failure)
        assert sim.connections[0].transport == "tls-refused"
        # The same phone still pairs over plain TCP.
        pc = connect(sim)
        pc.go_new()


def test_any_transport_serves_tls_and_plain(pki):
    with PhoneSim(transport="any", pki_dir=pki, keepalive="off") as sim:
        for ctx in (client_context(pki), None):
            pc = connect(sim, ctx, wait=False)
            pc.go_new()
            pc.close()
        assert [c.transport for c in sim.connections] == ["tls", "tcp"]


@pytest.mark.parametrize("transport,how,seen", [
    ("tls", "notify", "eof"), ("tls", "close", "unexpected eof"),
    ("tcp", "close", "eof"), ("tcp", "reset", "reset"),
])
def test_drop_and_reconnect(pki, transport, how, seen):
    with PhoneSim(transport=transport, pki_dir=pki, keepalive="off") as sim:
        ctx = client_context(pki) if transport == "tls" else None
        pc = connect(sim, ctx)
        pc.go_new()
        sim.drop(how)
        try:
            while pc.sock.recv(100):
                pass
            ended = "eof"
        except ConnectionResetError:
            ended = "reset"
        except ssl.SSLError as e:
            ended = "unexpected eof" if unexpected_eof(e) else repr(e)
        assert ended == seen
        assert sim.connections[0].closed.is_set()
        pc2 = connect(sim, ctx)
        pc2.go_new()
        assert sim.conn.number == 2


# ---------------------------------------------------------------------------
# Broken and hostile phones


def test_accept_and_close_takes_the_first_bytes_then_ends(sim):
    sim.misbehaviour = "accept-and-close"
    for n in (1, 2):
        pc = Pc(sim.port)
        pc.send_old(ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE)
        pc.sock.settimeout(5)
        assert pc.sock.recv(100) == b"", "a FIN, no answer"
        pc.close()
        sim.wait_until(lambda: len(sim.connections) == n and sim.connections[-1].closed.is_set())
    assert [c.transport for c in sim.connections] == ["accepted-and-closed"] * 2
    assert sim.conn is None and sim.frames() == []
    # Switched back, the phone pairs as before.
    sim.misbehaviour = None
    connect(sim).go_new()


def test_tls13_phone_refuses_the_certificate_after_the_handshake(pki):
    with PhoneSim(transport="tls", pki_dir=pki, keepalive="off",
                  misbehaviour="tls13-reject-after-handshake") as sim:
        ctx = client_context(pki)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_3
        pc = Pc(sim.port, ctx)  # the client's handshake returns
        assert pc.sock.version() == "TLSv1.3"
        pc.send_old(ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE)
        with pytest.raises(ssl.SSLError) as err:
            pc.sock.recv(100)
        assert "CERTIFICATE" in repr(err.value).upper() or "CA" in repr(err.value).upper(), repr(err.value)
        sim.wait_until(lambda: sim.connections and sim.connections[0].closed.is_set())
        assert sim.connections[0].transport == "tls13-rejected"
        assert sim.conn is None


@pytest.mark.parametrize("transport", ["tcp", "tls"])
def test_silent_after_connect_takes_frames_and_answers_nothing(pki, transport):
    with PhoneSim(transport=transport, pki_dir=pki, keepalive="periodic", keepalive_interval=0.1,
                  misbehaviour="silent-after-connect") as sim:
        pc = connect(sim, client_context(pki) if transport == "tls" else None)
        pc.send_old(ps.PLEQ_CMD_C2P_DETECT_NEW_FORMATE)
        pc.send_old(ps.PLEQ_CMD_C2P_GET_PAIRED_INFO)
        assert pc.quiet(0.5)
        assert [f.cmd for f in sim.frames()] == [0x66, 0x19]
        assert sim.conn.transport == transport


def test_misbehaviour_is_checked():
    with pytest.raises(ValueError):
        PhoneSim(misbehaviour="explode")


def test_stop_listening_refuses_until_listening_again(sim):
    port = sim.port
    sim.stop_listening()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=2)
    sim.listen_again()
    assert sim.port == port
    connect(sim).go_new()


def test_address_announcement():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx:
        rx.bind(("127.0.0.1", 0))
        rx.settimeout(WAIT)
        port = rx.getsockname()[1]
        with PhoneSim(phone_ip="192.168.1.10", keepalive="off") as sim:
            sim.announce(port)
        assert rx.recv(100) == bytes.fromhex("c0a8010a0173")
        ps.announce(port, "192.168.1.10", checksum=0x174)
        assert rx.recv(100) == bytes.fromhex("c0a8010a0174")
        ps.announce(port, raw=b"\x01\x02\x03\x04\x05")
        assert rx.recv(100) == b"\x01\x02\x03\x04\x05"


def test_command_line(tmp_path):
    # It ends itself after --duration at the latest; the test ends it long
    # before.
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "phone_sim.py"), "--port", "0",
                             "--keepalive", "off", "--duration", "300"],
                            stdout=subprocess.PIPE, text=True)
    try:
        first = readline_within(proc.stdout).split()
        assert first and first[0] == "PORT", first
        pc = Pc(int(first[1]))
        pc.go_new()
        pc.request(ps.PLEQ_CMD_C2P_CFG_USER_INFO, jtext(
            ("sip_uri", '"sip:a@b"'), ("auth_uri", '"a"'), ("password", '"secret"')))
        pc.close()
        time.sleep(0.2)
        proc.terminate()
        out, _ = proc.communicate(timeout=WAIT)
    finally:
        reap(proc)
    assert "RX old PLEQ_CMD_C2P_DETECT_NEW_FORMATE" in out
    assert "TX old PLEQ_CMD_P2C_NOTIFY_SUPPORT_NEW_FORMATE" in out
    assert '"password": "***"' in out and "secret" not in out
    assert out.rstrip().endswith("DONE")
    assert proc.returncode == 0


# --- the RTP endpoint ---

def test_rtp_endpoint_answers_srtp_at_the_senders_pace():
    """A PC-side sender with the matching keys (libsrtp2): each packet it
    sends is unprotected and recorded, and answered with one packet of the
    phone's tone, protected with the phone's line, to the sender's port."""
    import pylibsrtp
    pc_line, phone_line = ps.local_crypto_line(), ps.local_crypto_line()
    pc_tx = pylibsrtp.Session(pylibsrtp.Policy(key=ps.crypto_line_key(pc_line),
                                               ssrc_type=pylibsrtp.Policy.SSRC_ANY_OUTBOUND))
    pc_rx = pylibsrtp.Session(pylibsrtp.Policy(key=ps.crypto_line_key(phone_line),
                                               ssrc_type=pylibsrtp.Policy.SSRC_ANY_INBOUND))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as pc, \
            ps.RtpEndpoint(rate=16000, srtp_rx_line=pc_line, srtp_tx_line=phone_line) as ep:
        pc.bind(("127.0.0.1", 0))
        pc.settimeout(WAIT)
        heard = []
        for seq in range(20):
            rtp = struct.pack(">BBHII", 0x80, 108, seq, seq * 160, 0x1234) + bytes(320)
            pc.sendto(pc_tx.protect(rtp), ("127.0.0.1", ep.port))
            answer = pc_rx.unprotect(pc.recv(2048))
            assert answer[1] == 108 and len(answer) == 12 + 320
            heard.extend(struct.unpack(">160h", answer[12:]))
        assert ep.wait_packets(20)
        assert [r.seq for r in ep.packets()] == list(range(20))
        assert ep.unprotect_failures == 0
        freq, rms = ps.tone_of(heard, 16000)
        assert abs(freq - 700) < 20 and abs(rms - 8000 / 2 ** 0.5) < 300
        # A packet the keys do not open is counted, not answered.
        pc.sendto(b"\x80\x6c" + bytes(40), ("127.0.0.1", ep.port))
        deadline = time.monotonic() + WAIT
        while ep.unprotect_failures == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert ep.unprotect_failures == 1
