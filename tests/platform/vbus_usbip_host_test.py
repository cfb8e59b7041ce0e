"""The USB/IP server with the test device plugged in, driven by the host
emulator over 127.0.0.1, by Debian's usbip tool, and checked by tshark."""
import os
import pathlib
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

SOURCE = pathlib.Path(os.environ.get("PLEQ_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "tests" / "tools"))

import usbip_host_emu as emu  # noqa: E402
import usbip_test_support as ts  # noqa: E402

RESPONDER = os.environ.get("VBUS_USBIP_RESPONDER")
EMULATOR = SOURCE / "tests" / "tools" / "usbip_host_emu.py"
BUSID = "1-1"
DEVID = 0x00010001


class Responder(ts.ResponderProcess):
    """The responder program: a USB/IP server on an ephemeral port with the
    test device plugged in at port 1."""

    def __init__(self, pace_ms):
        if not RESPONDER:
            pytest.skip("VBUS_USBIP_RESPONDER is not set")
        super().__init__([RESPONDER, "--pace-ms", str(pace_ms)])
        self.stats = None

    def stop(self):
        out = self.finish()
        m = re.search(r"stats requests=(\d+) non_submits=(\d+) answers=(\d+) iso_answers=(\d+)", out)
        assert m, (out, "\n".join(self.log[-30:]))
        self.stats = dict(zip(("requests", "non_submits", "answers", "iso_answers"),
                              map(int, m.groups())))
        return self.stats


@pytest.fixture
def responder():
    with Responder(pace_ms=10) as r:
        yield r
        if r.stats is None:
            stats = r.stop()
            # Unlinks are the server's business: the device never sees one.
            assert stats["non_submits"] == 0


def open_session(responder, **kw):
    return emu.Session.open("127.0.0.1", responder.port, BUSID, **kw)


def test_list_shows_the_device_with_its_interfaces(responder):
    devices = emu.list_devices("127.0.0.1", responder.port)
    assert len(devices) == 1
    d = devices[0]
    assert (d.busid, d.busnum, d.devnum, d.speed) == (BUSID, 1, 1, 2)
    assert (d.vendor, d.product, d.bcd_device) == (0xFFF0, 0x0101, 0x0100)
    assert (d.device_class, d.device_subclass, d.device_protocol) == (0, 0, 0)
    assert d.interfaces == [(1, 1, 0), (1, 2, 0), (1, 2, 0), (3, 0, 0)]


def test_import_and_full_enumeration(responder):
    with open_session(responder) as s:
        assert s.device.devid == DEVID and s.device.busid == BUSID
        info = s.enumerate()
        assert info["device"][8:12] == struct.pack("<HH", 0xFFF0, 0x0101)
        assert len(info["configuration"]) == struct.unpack_from("<H", info["configuration"], 2)[0]
        assert info["interfaces"][(1, 1)] == (1, 2, 0)
        assert info["interfaces"][(3, 0)] == (3, 0, 0)
        assert info["endpoints"][0x01][0] & 3 == 1 and info["endpoints"][0x82][0] & 3 == 1
        assert info["langid"] == 0x0409
        assert info["strings"] == {1: "Test Phone", 3: "0000000000"}
        # A 4-byte read of a string gets 4 bytes; a 9-byte read of the
        # configuration gets its head.
        assert len(s.get_descriptor(emu.DESC_STRING, 1, length=4, langid=0x0409)) == 4
        assert len(s.get_descriptor(emu.DESC_CONFIGURATION, length=9)) == 9
        for interface in (1, 2):
            for alternate in (1, 0):
                reply = s.set_interface(interface, alternate)
                assert (reply.status, reply.actual_length) == (0, 0)


def test_a_string_the_device_never_answers_is_unlinked(responder):
    with open_session(responder) as s:
        urb = s.control(0x80, 6, (emu.DESC_STRING << 8) | 2, 0x0409, 255)
        with pytest.raises(TimeoutError):
            s.wait_for(urb.seqnum, timeout=0.2)
        reply = s.wait_for(s.unlink(urb.seqnum))
        assert (reply.kind, reply.status) == (emu.RET_UNLINK, -emu.ECONNRESET)
        # The session goes on.
        assert len(s.get_descriptor(emu.DESC_DEVICE, length=18)) == 18


def test_isochronous_requests_in_flight_both_ways_at_the_device_pace(responder):
    with open_session(responder) as s:
        s.enumerate()
        start = time.monotonic()
        replies = emu.stream(s, seconds=0.3, packet_size=32, depth=3)
        elapsed = time.monotonic() - start
    for way in ("in", "out"):
        got = replies[way]
        # The stream ends when every request in flight has its answer; how
        # many fit in the time depends on how busy the machine is.
        assert len(got) >= 3, way
        for r in got:
            assert r.status == 0
            assert r.number_of_packets == 10
            assert [p[2] for p in r.packets] == [32] * 10
            assert r.actual_length == 320
        # Answered one per 10 ms step by the device, so never faster than that.
        span = got[-1].received_at - got[0].received_at
        assert span >= 0.008 * (len(got) - 1), way
    assert elapsed < emu.WAIT
    # The device's capture pattern (one byte up per byte) arrived whole,
    # packet after packet.
    pcm = replies["in"][0].data
    assert len(pcm) == 320
    assert all((pcm[i + 1] - pcm[i]) % 256 == 1 for i in range(319))


def test_unlink_of_a_pending_request_drops_its_later_answer(responder):
    with open_session(responder) as s:
        ts.unlink_pending_capture_request(s, emu)
    stats = responder.stop()
    assert stats["iso_answers"] >= 6
    assert stats["non_submits"] == 0


def test_unlink_of_an_answered_request_gets_status_zero(responder):
    with open_session(responder) as s:
        urb = s.control(0x80, 6, emu.DESC_DEVICE << 8, 0, 18)
        assert s.wait_for(urb.seqnum).actual_length == 18
        reply = s.wait_for(s.unlink(urb.seqnum))
        assert (reply.kind, reply.status) == (emu.RET_UNLINK, 0)


def test_one_importer_at_a_time(responder):
    first = open_session(responder)
    with pytest.raises(emu.ImportRefused) as refused:
        open_session(responder)
    assert refused.value.status == 2  # busy
    with pytest.raises(emu.ImportRefused) as unknown:
        emu.Session.open("127.0.0.1", responder.port, "1-2")
    assert unknown.value.status == 4  # no such device
    first.close()
    assert responder.wait_log(f"{BUSID} released by")
    with open_session(responder) as again:
        assert len(again.get_descriptor(emu.DESC_DEVICE, length=18)) == 18


def _submit(seq=1, devid=DEVID, direction=1, ep=0, length=18, packets=0, command=1):
    return struct.pack(">IIIIIIIIII8s", command, seq, devid, direction, ep, 0, length, 0, packets,
                       0, bytes([0x80, 6, 0, 1, 0, 0, 18, 0]))


MALFORMED = [
    # before the import
    ("version", None, struct.pack(">HHI", 0x0106, 0x8005, 0), "protocol version 0x0106"),
    ("operation", None, struct.pack(">HHI", 0x0111, 0x8007, 0), "unknown operation 0x8007"),
    ("busid", None, struct.pack(">HHI", 0x0111, 0x8003, 0) + b"1" * 32, "NUL"),
    # after it
    ("command", BUSID, _submit(command=3), "unknown command 3"),
    ("devid", BUSID, _submit(devid=0x00020001), "devid 0x00020001"),
    ("direction", BUSID, _submit(direction=7), "direction 7"),
    ("endpoint", BUSID, _submit(ep=99), "endpoint 99"),
    ("length", BUSID, _submit(length=0x80000000), "transfer length 2147483648"),
    ("no packets", BUSID, _submit(ep=2, length=320, packets=0), "isochronous request with 0 packets"),
    ("too many packets", BUSID, _submit(ep=2, length=320, packets=5000), "5000 packets"),
    ("packet outside", BUSID, _submit(ep=2, length=64, packets=1) + struct.pack(">IIII", 60, 32, 0, 0),
     "outside the buffer"),
]


@pytest.mark.parametrize("name,busid,data,log", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_input_closes_the_connection_with_a_log_line(responder, name, busid, data, log):
    if busid is None:
        wire = socket.create_connection(("127.0.0.1", responder.port), timeout=5)
        wire.sendall(data)
        wire.settimeout(5)
        assert wire.recv(4096) == b""
        wire.close()
    else:
        with open_session(responder) as s:
            s.send_raw(data)
            assert s.closed_by_peer(5)
    assert responder.wait_log(log), responder.log[-10:]
    line = next(line for line in responder.log if log in line)
    assert line.startswith("log 4 usbip: closing the connection of 127.0.0.1:")
    # The server serves the next host.
    with open_session(responder) as s:
        assert len(s.get_descriptor(emu.DESC_DEVICE, length=18)) == 18


def test_requests_without_packets_marked_either_way(responder):
    with open_session(responder) as s:
        for marker in (emu.NO_PACKETS, emu.NOT_ISO):
            s.non_iso_packets = marker
            assert len(s.get_descriptor(emu.DESC_DEVICE, length=18)) == 18


def test_command_line(responder):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, str(EMULATOR), "--port", str(responder.port), "list"],
                         capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert "1-1: fff0:0101" in out.stdout
    assert "interface 3: 03/00/00" in out.stdout
    out = subprocess.run([sys.executable, str(EMULATOR), "--port", str(responder.port), "stream",
                          BUSID, "--seconds", "0.2"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "string 1: Test Phone" in out.stdout
    assert re.search(r"in: \d+ requests, \d+ bytes", out.stdout)


def test_usbip_list_prints_the_device(responder):
    ts.assert_lists_interfaces(ts.usbip_list(responder.port), "fff0:0101")


def test_tshark_dissects_a_session_without_malformed_packets(responder, tmp_path):
    sessions = []
    emu.list_devices("127.0.0.1", responder.port, recorder=sessions)
    with open_session(responder, record=True) as s:
        s.enumerate()
        emu.stream(s, seconds=0.1)
        urb = s.control(0x80, 6, (emu.DESC_STRING << 8) | 2, 0x0409, 255)
        s.wait_for(s.unlink(urb.seqnum))
        answered = s.control(0x80, 6, emu.DESC_DEVICE << 8, 0, 18)
        s.wait_for(answered.seqnum)
        s.wait_for(s.unlink(answered.seqnum))
        sessions.append(s.record())
    pcap = tmp_path / "session.pcap"
    emu.write_pcap(pcap, sessions)
    ts.assert_clean_usbip_capture(ts.tshark_reader(pcap, responder.port), unlinks=2)


class ScriptedServer:
    """A one-connection server that answers an import, then sends what a
    test scripts for each request it reads: the emulator's own checks are
    tested against replies a vhci-hcd host would refuse."""

    def __init__(self, reply_for):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.reply_for = reply_for
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        # Short polls of the socket so that close() ends the thread at once
        # on every way out of a test, whether or not the emulator came.
        self.listener.settimeout(0.1)
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
                break
            except socket.timeout:
                continue
        else:
            return
        with conn:
            conn.settimeout(emu.WAIT)
            conn.recv(40)
            record = emu.DEVICE_RECORD.pack(b"", b"1-1", 1, 1, 2, 1, 2, 3, 0, 0, 0, 1, 1, 1)
            conn.sendall(struct.pack(">HHI", 0x0111, 0x0003, 0) + record)
            head = conn.recv(48)
            if len(head) == 48:
                conn.sendall(self.reply_for(struct.unpack(">IIIII", head[:20])[1]))
            # Open until the emulator has read the reply and gone.
            conn.settimeout(0.1)
            while not self.stopping.is_set():
                try:
                    if conn.recv(4096) == b"":
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=emu.WAIT)
        self.listener.close()
        assert not self.thread.is_alive()


def _ret(seq, actual, packets=0, status=0, data=b"", descs=()):
    return (struct.pack(">IIIIIiIIII8s", 3, seq, 0, 0, 0, status, actual, 0, packets, 0, b"\0" * 8)
            + data + b"".join(struct.pack(">IIIi", *d) for d in descs))


BAD_REPLIES = [
    ("packets do not add up", lambda seq: _ret(seq, 64, 2, data=b"x" * 64, descs=[(0, 32, 32, 0), (32, 32, 0, 0)]),
     "add up"),
    ("fewer packets", lambda seq: _ret(seq, 32, 1, data=b"x" * 32, descs=[(0, 32, 32, 0)]), "1 packets for 2"),
    ("more data than the buffer", lambda seq: _ret(seq, 65, 2), "actual_length 65"),
    ("reply to nothing", lambda seq: _ret(seq + 100, 0), "for no request"),
]


@pytest.mark.parametrize("name,reply,why", BAD_REPLIES, ids=[b[0] for b in BAD_REPLIES])
def test_emulator_refuses_replies_a_vhci_host_would_refuse(name, reply, why):
    server = ScriptedServer(reply)
    try:
        with emu.Session.open("127.0.0.1", server.port, "1-1") as s:
            urb = s.iso_in(2, packets=2, packet_size=32)
            with pytest.raises(emu.ProtocolViolation, match=why):
                s.wait_for(urb.seqnum, timeout=5)
    finally:
        server.close()
