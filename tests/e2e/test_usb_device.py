"""The program's virtual device on the real USB/IP server, driven over
127.0.0.1 by the host emulator, by Debian's usbip tool, and checked by
tshark: list, import, enumeration, alternate settings, isochronous streaming
with ten-packet requests and with Linux's audio-driver request shapes at
real-time pace, unlinks, who may import."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

import pytest

SOURCE = pathlib.Path(os.environ.get("PLEQ_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "tests" / "tools"))

import usbip_host_emu as emu  # noqa: E402
import usbip_test_support as ts  # noqa: E402

RESPONDER = os.environ.get("USB_DEVICE_RESPONDER")
# The pace is held to one bound only: never faster than real time (what a
# late host or a loaded machine does can only slow a stream). How close to
# real time the streams run is a figure: bench/usbdev/stream_pace.py.
STEP = 0.010
BUSID = "1-1"
VID, PID, REV = 0x1209, 0x0001, 0x0100


def config_descriptor(rate):
    """The configuration the device must show at this sample rate."""
    freq = rate.to_bytes(3, "little").hex()
    packet = (32 if rate == 16000 else 64).to_bytes(2, "little").hex()
    text = (
        "09 02 C7 00 04 01 00 80 FA  09 04 00 00 00 01 01 00 04  0A 24 01 00 01 34 00 02 01 02"
        " 0C 24 02 04 01 01 02 01 04 00 06 06  09 24 03 03 03 04 01 04 06"
        " 0C 24 02 01 03 04 03 01 04 00 05 05  09 24 03 02 01 01 04 01 05"
        " 09 04 01 00 00 01 02 00 05  09 04 01 01 01 01 02 00 05  07 24 01 04 FF 01 00"
        f" 0B 24 02 01 01 02 10 01 {freq}  09 05 01 0D {packet} 01 00 00  07 25 01 01 00 00 00"
        " 09 04 02 00 00 01 02 00 06  09 04 02 01 01 01 02 00 06  07 24 01 02 FF 01 00"
        f" 0B 24 02 01 01 02 10 01 {freq}  09 05 82 0D {packet} 01 00 00  07 25 01 01 00 00 00"
        " 09 04 03 00 01 03 00 00 07  09 21 01 01 00 01 22 C9 01  07 05 83 03 40 00 0A")
    return bytes.fromhex(text)


class Responder(ts.WatchedResponder):
    """The responder program: the USB/IP server on an ephemeral port with the
    program's device plugged in at port 1."""

    def __init__(self, rate=16000, name="ABC"):
        if not RESPONDER:
            pytest.skip("USB_DEVICE_RESPONDER is not set")
        super().__init__([RESPONDER, "--sample-rate", str(rate), "--name", name, "--vid", f"{VID:x}",
                          "--pid", f"{PID:x}", "--rev", f"{REV:x}"])
        self.rate = rate
        self.closed = None

    def wait_log(self, text, timeout=emu.WAIT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.log:
                return True
            time.sleep(0.01)
        return False

    def stop(self):
        self.closed = self.finish()
        return self.closed

    def dropped_playback_blocks(self):
        """Playback blocks the server logged it dropped because the device
        took none for a while (a device thread starved on a loaded machine)."""
        found = (re.search(r"playback on endpoint \d+: (\d+) blocks dropped", line) for line in self.log)
        return sum(int(m.group(1)) for m in found if m)


@pytest.fixture(params=[16000, 32000], ids=["16k", "32k"])
def any_rate(request):
    with Responder(rate=request.param) as r:
        yield r
        if r.closed is None:
            r.stop()


@pytest.fixture
def responder():
    with Responder() as r:
        yield r
        if r.closed is None:
            r.stop()


def open_session(responder, **kw):
    return emu.Session.open("127.0.0.1", responder.port, BUSID, **kw)


def test_list_shows_the_device_with_its_interfaces(responder):
    devices = emu.list_devices("127.0.0.1", responder.port)
    assert len(devices) == 1
    d = devices[0]
    assert (d.busid, d.busnum, d.devnum, d.speed) == (BUSID, 1, 1, 2)
    assert (d.vendor, d.product, d.bcd_device) == (VID, PID, REV)
    assert (d.device_class, d.device_subclass, d.device_protocol) == (0, 0, 0)
    assert d.interfaces == [(1, 1, 0), (1, 2, 0), (1, 2, 0), (3, 0, 0)]


def test_import_and_full_enumeration(any_rate):
    packet = 32 if any_rate.rate == 16000 else 64
    with open_session(any_rate) as s:
        info = s.enumerate()
        # iProduct names string 1: the device's name is where a Linux host
        # reads the product string.
        assert info["device"] == bytes.fromhex("12 01 10 01 00 00 00 40 09 12 01 00 00 01 00 01 00 01")
        assert info["configuration"] == config_descriptor(any_rate.rate)
        assert info["interfaces"] == {(0, 0): (1, 1, 0), (1, 0): (1, 2, 0), (1, 1): (1, 2, 0),
                                      (2, 0): (1, 2, 0), (2, 1): (1, 2, 0), (3, 0): (3, 0, 0)}
        assert info["endpoints"] == {0x01: (0x0D, packet), 0x82: (0x0D, packet), 0x83: (0x03, 64)}
        assert info["langid"] == 0x0409
        assert info["strings"] == {1: "Corvane ABC Phone", 4: "Corvane ABC Phone", 5: "Corvane USB Audio Capture",
                                   6: "Corvane USB Audio Playback", 7: "HID Interface"}
        assert info["unanswered_strings"] == []
        # The strings no descriptor names, and a 4-byte read of one.
        assert s.get_descriptor(emu.DESC_STRING, 1, langid=0x0409)[2:].decode("utf-16-le") == "Corvane ABC Phone"
        assert s.get_descriptor(emu.DESC_STRING, 3, langid=0x0409)[2:].decode("utf-16-le") == "0000000000"
        assert s.get_descriptor(emu.DESC_STRING, 33, langid=0x0409)[2:].decode("utf-16-le") == "UCQ11111000001001"
        assert s.get_descriptor(emu.DESC_STRING, 1, length=4, langid=0x0409) == bytes([36, 3, ord("C"), 0])
        # Control IN answers are cut to wLength.
        assert len(s.get_descriptor(emu.DESC_CONFIGURATION, length=100)) == 100


def test_a_missing_string_is_unlinked_and_the_session_goes_on(responder):
    with open_session(responder) as s:
        urb = s.control(0x80, 6, (emu.DESC_STRING << 8) | 2, 0x0409, 255)
        with pytest.raises(TimeoutError):
            s.wait_for(urb.seqnum, timeout=0.3)
        reply = s.wait_for(s.unlink(urb.seqnum))
        assert (reply.kind, reply.status) == (emu.RET_UNLINK, -emu.ECONNRESET)
        assert len(s.get_descriptor(emu.DESC_DEVICE, length=18)) == 18


def test_set_interface_on_both_streaming_interfaces(responder):
    with open_session(responder) as s:
        s.enumerate()
        for interface, name in ((1, "Speaker"), (2, "Mic")):
            for alternate, state in ((1, "Active"), (0, "Idle")):
                reply = s.set_interface(interface, alternate)
                assert (reply.status, reply.actual_length) == (0, 0)
                assert responder.wait_log(f"log 6 Audio: {name} {state}")
        # The mute control keeps what the host sets.
        s.control_sync(0x21, 0x01, 0x0100, 0x0000, 1, data=b"\x01")
        assert s.control_sync(0xA1, 0x81, 0x0100, 0x0000, 1).data == b"\x01"
        assert s.control_sync(0xA1, 0x83, 0x0200, 0x0000, 2).data == b"\xff\x7f"


# Playback blocks the server answers before the device plays them: the
# three the device holds and the one being collected.
PLAYBACK_AHEAD = 4


def assert_never_faster_than_real_time(replies, started, ahead=0, packets_per_step=10):
    """The device takes one 10 ms block per step of its clock, which started
    after `started`: by any reply, no more blocks have been answered than
    steps could have passed (one step's slack for where in its 10 ms the
    clock started), besides the `ahead` blocks answered before their step."""
    packets = 0
    for r in replies:
        packets += r.number_of_packets
        steps = (r.received_at - started) / STEP
        assert packets / packets_per_step <= steps + 1 + ahead, (packets, r.received_at - started)


def test_ten_packet_requests_in_flight_both_ways_complete_at_the_10ms_pace(any_rate):
    packet = 32 if any_rate.rate == 16000 else 64
    with open_session(any_rate) as s:
        s.enumerate()
        started = time.monotonic()
        replies = emu.stream(s, seconds=1.0, packet_size=packet, depth=3)
    for way in ("in", "out"):
        got = replies[way]
        # Every request in flight was answered whole (the stream ends only
        # then); how many fit in the second depends on the machine's load.
        assert len(got) >= 3, (way, len(got))
        for r in got:
            assert r.status == 0
            assert r.number_of_packets == 10
            assert [p[2] for p in r.packets] == [packet] * 10
            assert r.actual_length == 10 * packet
        assert_never_faster_than_real_time(got, started, ahead=PLAYBACK_AHEAD if way == "out" else 0)
    # Each reply is one of the device's blocks, in order (the responder
    # counts through them).
    pcm = b"".join(r.data for r in replies["in"])
    assert len(emu.counting_breaks(pcm)) <= any_rate.pauses("capture")


def test_unlink_of_a_pending_request_costs_the_stream_nothing(responder):
    with open_session(responder) as s:
        ts.unlink_pending_capture_request(s, emu)
        # The next request is answered, whole. (How soon is a figure of the
        # latency benchmark with the program's device, bench_usbdev_latency.)
        urb = s.iso_in(2, 10, 32)
        assert s.wait_for(urb.seqnum).actual_length == 320


def test_unplug_and_close_end_the_device(responder):
    with open_session(responder) as s:
        s.enumerate()
    out = responder.stop()
    assert "closed unplug=0" in out
    for line in ("log 6 unplug success", "log 6 read_from_vusb_device go to exit",
                 "log 6 dealwith_audio_thread go to exit", "log 6 dealwith_interrupt_endpoint go to exit",
                 "log 6 all thread exit success"):
        assert line in responder.log, line


def test_usbip_list_prints_the_device(responder):
    ts.assert_lists_interfaces(ts.usbip_list(responder.port), "1209:0001")


def test_tshark_dissects_a_session_without_malformed_packets(responder, tmp_path):
    sessions = []
    emu.list_devices("127.0.0.1", responder.port, recorder=sessions)
    with open_session(responder, record=True) as s:
        s.enumerate()
        emu.stream(s, seconds=0.2)
        emu.linux_stream(s, seconds=0.2)
        urb = s.control(0x80, 6, (emu.DESC_STRING << 8) | 2, 0x0409, 255)
        time.sleep(0.05)
        s.wait_for(s.unlink(urb.seqnum))
        pending = s.iso_in(2, 10, 32)
        s.wait_for(s.unlink(pending.seqnum))
        sessions.append(s.record())
    pcap = tmp_path / "device.pcap"
    emu.write_pcap(pcap, sessions)
    ts.assert_clean_usbip_capture(ts.tshark_reader(pcap, responder.port), unlinks=2)


# --- Linux's audio driver ---

def test_linux_request_shapes_stream_at_real_time(any_rate):
    """A dozen one-packet capture requests in flight and playback in
    requests of one to six packets, for 10 s: never faster than 1000
    packets a second either way, every capture sample the device gave once
    and in order, every playback block whole and in order at the device."""
    packet = 32 if any_rate.rate == 16000 else 64
    reached = {}

    def device_took_every_block(result):
        # Every playback block reaches the device but those the server says
        # it dropped because the device took none for a while (its thread
        # starved on a loaded machine). The server answers a request at the
        # pace of its packets, so on a loaded machine the device may still
        # be taking the last blocks: awaited before the interface goes idle
        # (which drops what is still waiting).
        sent = result.playback_packets_sent // 10
        end = time.monotonic() + emu.WAIT
        while (any_rate.stats()["playback_blocks"] < sent - any_rate.dropped_playback_blocks()
               and time.monotonic() < end):
            time.sleep(0.05)
        reached["dropped"] = any_rate.dropped_playback_blocks()

    with open_session(any_rate) as s:
        s.enumerate()
        started = time.monotonic()
        result = emu.linux_stream(s, seconds=10.0, packet_size=packet, before_idle=device_took_every_block)
    assert_never_faster_than_real_time(result.capture, started)
    assert_never_faster_than_real_time(result.playback, started, ahead=PLAYBACK_AHEAD)
    for r in result.capture:
        assert r.status == 0 and [p[2] for p in r.packets] == [packet] * r.number_of_packets
    for r in result.playback:
        assert r.status == 0 and r.actual_length == r.urb.length
    # A host stalled long enough on a busy machine makes the server drop
    # what piled up, and says so: only then may the pattern jump.
    pauses = any_rate.pauses("capture")
    assert len(emu.counting_breaks(result.capture_pcm)) <= pauses, pauses
    # Every capture packet the host asked for came, whole (the stream ends
    # when every request in flight has its answer).
    assert len(result.capture_pcm) == packet * sum(r.number_of_packets for r in result.capture)
    assert len(result.capture) >= emu.LINUX_CAPTURE_IN_FLIGHT
    stats = any_rate.stats()
    sent_blocks = result.playback_packets_sent // 10
    dropped = reached["dropped"]
    assert stats["playback_block_bytes"] == 10 * packet
    # A pause ends a block with silence: that block and the next break, and
    # the sound after it starts a block of its own.
    playback_pauses = any_rate.pauses("playback")
    assert stats["playback_breaks"] <= 2 * playback_pauses
    assert sent_blocks - dropped <= stats["playback_blocks"] <= sent_blocks + playback_pauses, dropped


def test_mixed_capture_sizes_get_the_blocks_in_order(responder):
    with open_session(responder) as s:
        s.enumerate()
        result = emu.linux_stream(s, seconds=1.5, capture_shapes=(1, 3, 10, 2, 6), capture_in_flight=5,
                                  playback_in_flight=0)
    assert sum(r.number_of_packets for r in result.capture) >= 1200
    assert all([p[2] for p in r.packets] == [32] * r.number_of_packets for r in result.capture)
    assert len(emu.counting_breaks(result.capture_pcm)) <= responder.pauses("capture")


UNLINKS = [
    # endpoint, requests unlinked, the device's pace per request: had the
    # unlinked requests stayed queued, the next one would wait count * pace
    ("interrupt", 50, 0.100),
    ("capture", 300, 0.010),
    ("playback", 300, 0.010),
]


@pytest.mark.parametrize("kind,count,pace", UNLINKS, ids=[u[0] for u in UNLINKS])
def test_unlinked_requests_cost_the_next_one_nothing(responder, kind, count, pace):
    """Requests the host unlinks, whether or not the server already acted on
    them, leave nothing behind: the next request is answered at the
    endpoint's own pace (the device answers one interrupt request per
    100 ms and one block per 10 ms)."""
    pcm = emu.counting_pcm(0, 320)

    def submit():
        if kind == "interrupt":
            return s.submit(3, emu.DIR_IN, 64)
        if kind == "capture":
            return s.iso_in(2, 10, 32)
        return s.iso_out(1, pcm)

    with open_session(responder) as s:
        s.enumerate()
        s.set_interface(1, 1)
        s.set_interface(2, 1)
        urbs = [submit() for _ in range(count)]
        # Some after the device had time to take them up.
        time.sleep(0.05)
        answered = 0
        for u in urbs:
            reply = s.wait_for(s.unlink(u.seqnum))
            assert reply.status in (0, -emu.ECONNRESET)
            answered += reply.status == 0
        assert answered < count
        s.backlog.clear()
        before = responder.stats()
        start = time.monotonic()
        reply = s.wait_for(submit().seqnum)
        assert reply.status == 0
        # Half of what the queued requests would cost: 2.5 s and 1.5 s, a
        # margin no loaded machine takes from one answer.
        assert time.monotonic() - start < count * pace / 2
        if kind == "playback":
            # Once the unlinks are answered, the device gets at most the
            # blocks it already held (three) and the new request's; the
            # unlinked requests' blocks never follow. (Which blocks came
            # before depends on how each unlink raced its request's
            # completion, as on a real bus.)
            time.sleep(0.05)
            after = responder.stats()
            assert before["playback_blocks"] <= count
            assert after["playback_blocks"] - before["playback_blocks"] <= 3 + 1, (before, after)


# --- who may import ---

def test_another_user_cannot_list_or_import(responder):
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or not setpriv:
        pytest.skip("needs root and setpriv to act as another user")
    as_nobody = [setpriv, "--reuid", "65534", "--regid", "65534", "--clear-groups", "/usr/bin/python3",
                 str(SOURCE / "tests" / "tools" / "usbip_host_emu.py"), "--port", str(responder.port)]
    for command in (["list"], ["enumerate", BUSID]):
        out = subprocess.run(as_nobody + command, capture_output=True, text=True, timeout=60)
        assert out.returncode != 0, out.stdout
        assert "1-1" not in out.stdout
    assert ts.ResponderProcess.wait_log(responder, "refused: uid 65534 is neither root nor the program's user")
    # The real host is not kept out.
    with open_session(responder) as s:
        assert len(s.get_descriptor(emu.DESC_DEVICE, length=18)) == 18


def test_idle_connections_do_not_keep_the_host_out(responder):
    import socket
    idle = [socket.create_connection(("127.0.0.1", responder.port)) for _ in range(70)]
    try:
        with open_session(responder) as s:
            assert len(s.get_descriptor(emu.DESC_DEVICE, length=18)) == 18
    finally:
        for sock in idle:
            sock.close()
