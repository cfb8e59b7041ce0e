#!/usr/bin/python3
"""A USB/IP host emulator: the client side of the USB/IP protocol, as the
Linux usbip tools and vhci-hcd speak it, for testing a USB/IP server that
exports the virtual speakerphone.

It lists a server's devices (OP_REQ_DEVLIST), imports one (OP_REQ_IMPORT),
enumerates it (GET_DESCRIPTOR of the device, the configuration and the
strings, SET_CONFIGURATION, SET_INTERFACE), submits control, interrupt and
isochronous requests (CMD_SUBMIT) and unlinks them (CMD_UNLINK). Every reply
is checked the way vhci-hcd would take it: a reply for a request it knows,
IN data no longer than the request's buffer, an isochronous reply with
exactly the request's number of packet descriptors whose actual lengths add
up to the reply's actual_length, nothing after a successful unlink.

All words on the wire are big-endian. A session can record the bytes it
exchanged and write them as a pcap file for a dissector.

As a library:
    devices = list_devices("127.0.0.1", 3240)
    with Session.open("127.0.0.1", 3240, "1-1") as s:
        info = s.enumerate()
        s.set_interface(2, 1)
        reply = s.wait_for(s.iso_in(2, packets=10, packet_size=32).seqnum)

As a command:
    usbip_host_emu.py [--host H] [--port P] list
    usbip_host_emu.py [--host H] [--port P] enumerate BUSID
    usbip_host_emu.py [--host H] [--port P] stream BUSID [--seconds S] [--linux] [--pcap FILE]

Two ways to stream: stream() keeps ten-packet requests in flight; with
Linux's request shapes, linux_stream() keeps a dozen one-packet capture
requests in flight and sends playback in requests of one to six packets,
as Linux's USB audio driver does at full speed.
"""

import argparse
import dataclasses
import math
import select
import socket
import struct
import sys
import time

from child import WAIT  # the bound on a wait for a reply or a close that must come

USBIP_VERSION = 0x0111
OP_REQ_DEVLIST = 0x8005
OP_REP_DEVLIST = 0x0005
OP_REQ_IMPORT = 0x8003
OP_REP_IMPORT = 0x0003

CMD_SUBMIT = 1
CMD_UNLINK = 2
RET_SUBMIT = 3
RET_UNLINK = 4

DIR_OUT = 0
DIR_IN = 1

# Linux errno values as they travel in a status word.
ECONNRESET = 104

# number_of_packets of a request that is not isochronous: Linux's vhci-hcd
# sends 0 (the URB's own count); the protocol description names 0xFFFFFFFF.
# A server has to take both.
NOT_ISO = 0xFFFFFFFF
NO_PACKETS = 0

IMPORT_STATUS = {
    0: "ok",
    1: "device not available",
    2: "device busy",
    3: "device error",
    4: "no such device",
    5: "error",
}

DEVICE_RECORD = struct.Struct(">256s32sIIIHHHBBBBBB")  # 312 bytes
HEADER = struct.Struct(">IIIII")  # command, seqnum, devid, direction, ep
SUBMIT = struct.Struct(">IIIIIIIIII8s")  # 48 bytes
RET = struct.Struct(">IIIIIiIIII8s")  # status signed
ISO_PACKET = struct.Struct(">IIIi")

DESC_DEVICE = 1
DESC_CONFIGURATION = 2
DESC_STRING = 3


class UsbipError(Exception):
    """The exchange could not go on: refused, timed out or closed."""


class ProtocolViolation(UsbipError):
    """The server sent something a vhci-hcd host would not accept."""


class ImportRefused(UsbipError):
    def __init__(self, status):
        super().__init__(f"import refused: {IMPORT_STATUS.get(status, status)} ({status})")
        self.status = status


@dataclasses.dataclass
class Device:
    path: str
    busid: str
    busnum: int
    devnum: int
    speed: int
    vendor: int
    product: int
    bcd_device: int
    device_class: int
    device_subclass: int
    device_protocol: int
    configuration_value: int
    num_configurations: int
    num_interfaces: int
    interfaces: list = dataclasses.field(default_factory=list)

    @property
    def devid(self):
        return (self.busnum << 16) | self.devnum


@dataclasses.dataclass
class Urb:
    seqnum: int
    ep: int
    direction: int
    length: int
    setup: bytes
    data: bytes
    packets: list  # [(offset, length)] for an isochronous request
    submitted_at: float

    @property
    def iso(self):
        return bool(self.packets)


@dataclasses.dataclass
class Reply:
    kind: int  # RET_SUBMIT or RET_UNLINK
    seqnum: int
    status: int
    actual_length: int = 0
    start_frame: int = 0
    number_of_packets: int = 0
    error_count: int = 0
    data: bytes = b""
    packets: list = dataclasses.field(default_factory=list)  # [(offset, length, actual, status)]
    urb: Urb = None
    received_at: float = 0.0


def _parse_device(raw):
    (path, busid, busnum, devnum, speed, vendor, product, bcd, dcls, dsub, dproto,
     cfg_value, num_cfg, num_if) = DEVICE_RECORD.unpack(raw)

    def text(b):
        return b.split(b"\0", 1)[0].decode("ascii", "replace")

    return Device(text(path), text(busid), busnum, devnum, speed, vendor, product, bcd, dcls,
                  dsub, dproto, cfg_value, num_cfg, num_if)



class _Wire:
    """A TCP connection with exact reads under a deadline, and a record of
    every message both ways for a pcap file."""

    def __init__(self, host, port, timeout, record):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.timeout = timeout
        self.server_port = port
        self.client_port = self.sock.getsockname()[1]
        self.record = [] if record else None
        self._pending = bytearray()

    def send(self, data):
        if self.record is not None:
            self.record.append((time.time(), True, bytes(data)))
        view = memoryview(data)
        deadline = time.monotonic() + self.timeout
        while view:
            left = deadline - time.monotonic()
            if left <= 0:
                raise UsbipError("send timed out")
            _, writable, _ = select.select([], [self.sock], [], left)
            if writable:
                try:
                    n = self.sock.send(view)
                except BlockingIOError:
                    continue
                except OSError as e:
                    raise UsbipError(f"send failed: {e}") from e
                view = view[n:]

    def _recv_chunk(self, deadline):
        """Bytes from the socket, b"" at its end, None once the deadline has
        passed."""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            readable, _, _ = select.select([self.sock], [], [], left)
            if not readable:
                continue
            try:
                return self.sock.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                return b""
            except OSError as e:
                raise UsbipError(f"receive failed: {e}") from e

    def recv_exact(self, n, timeout=None):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while len(self._pending) < n:
            chunk = self._recv_chunk(deadline)
            if chunk is None:
                raise TimeoutError(f"waited for {n} bytes, have {len(self._pending)}")
            if not chunk:
                raise UsbipError("connection closed by the server")
            self._pending += chunk
        out = bytes(self._pending[:n])
        del self._pending[:n]
        return out

    def note_received(self, data):
        if self.record is not None:
            self.record.append((time.time(), False, bytes(data)))

    def closed_by_peer(self, timeout):
        """True once the server has closed the connection (data before the
        end is read and discarded)."""
        deadline = time.monotonic() + timeout
        while True:
            chunk = self._recv_chunk(deadline)
            if chunk is None:
                return False
            if not chunk:
                return True

    def close(self):
        self.sock.close()


def _op_header(code, status=0):
    return struct.pack(">HHI", USBIP_VERSION, code, status)


def _read_op_reply(wire, want_code):
    raw = wire.recv_exact(8)
    version, code, status = struct.unpack(">HHI", raw)
    if version != USBIP_VERSION:
        raise ProtocolViolation(f"reply version 0x{version:04x}")
    if code != want_code:
        raise ProtocolViolation(f"reply code 0x{code:04x}, wanted 0x{want_code:04x}")
    return raw, status


def list_devices(host="127.0.0.1", port=3240, timeout=WAIT, recorder=None):
    """OP_REQ_DEVLIST: the exported devices, each with its interface triples.
    recorder, a list, receives the session's messages for a pcap file."""
    wire = _Wire(host, port, timeout, recorder is not None)
    try:
        request = _op_header(OP_REQ_DEVLIST)
        wire.send(request)
        head, status = _read_op_reply(wire, OP_REP_DEVLIST)
        if status != 0:
            raise UsbipError(f"device list status {status}")
        count_raw = wire.recv_exact(4)
        (count,) = struct.unpack(">I", count_raw)
        if count > 127:
            raise ProtocolViolation(f"{count} devices listed")
        received = head + count_raw
        devices = []
        for _ in range(count):
            raw = wire.recv_exact(DEVICE_RECORD.size)
            device = _parse_device(raw)
            triples = wire.recv_exact(4 * device.num_interfaces)
            device.interfaces = [tuple(triples[i:i + 3]) for i in range(0, len(triples), 4)]
            if any(triples[i + 3] for i in range(0, len(triples), 4)):
                raise ProtocolViolation("interface padding byte not zero")
            devices.append(device)
            received += raw + triples
        wire.note_received(received)
        if not wire.closed_by_peer(timeout):
            raise ProtocolViolation("server kept the list connection open")
        if recorder is not None:
            recorder.append((wire.client_port, wire.server_port, wire.record))
        return devices
    finally:
        wire.close()


class Session:
    """An imported device: requests go out with increasing seqnums, replies
    are checked against the requests they answer."""

    def __init__(self, wire, device):
        self.wire = wire
        self.device = device
        self.non_iso_packets = NO_PACKETS
        self.next_seqnum = 1
        self.outstanding = {}  # seqnum -> Urb
        self.unlinks = {}  # unlink seqnum -> target seqnum
        self.cancelled = set()
        self.backlog = []

    @classmethod
    def open(cls, host="127.0.0.1", port=3240, busid="1-1", timeout=WAIT, record=False):
        wire = _Wire(host, port, timeout, record)
        try:
            request = _op_header(OP_REQ_IMPORT) + busid.encode("ascii").ljust(32, b"\0")[:32]
            wire.send(request)
            head, status = _read_op_reply(wire, OP_REP_IMPORT)
            if status != 0:
                wire.note_received(head)
                raise ImportRefused(status)
            raw = wire.recv_exact(DEVICE_RECORD.size)
            wire.note_received(head + raw)
            device = _parse_device(raw)
            if device.busid != busid:
                raise ProtocolViolation(f"imported {device.busid!r}, asked for {busid!r}")
            return cls(wire, device)
        except BaseException:
            wire.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.wire.close()

    def record(self):
        return (self.wire.client_port, self.wire.server_port, self.wire.record)

    def _seq(self):
        seq = self.next_seqnum
        self.next_seqnum = (self.next_seqnum + 1) & 0xFFFFFFFF or 1
        return seq

    # --- requests ---

    def submit(self, ep, direction, length, setup=b"\0" * 8, data=b"", packets=None,
               flags=0, interval=0):
        """One CMD_SUBMIT. packets, for an isochronous request: the packet
        lengths; they are laid out one after the other in the buffer."""
        seq = self._seq()
        layout = []
        offset = 0
        for p in packets or []:
            layout.append((offset, p))
            offset += p
        number = len(layout) if layout else self.non_iso_packets
        header = SUBMIT.pack(CMD_SUBMIT, seq, self.device.devid, direction, ep, flags, length,
                             0, number, interval, setup)
        body = bytes(data) if direction == DIR_OUT else b""
        if direction == DIR_OUT and len(body) != length:
            raise ValueError("OUT data must fill the buffer")
        descs = b"".join(ISO_PACKET.pack(o, n, 0, 0) for o, n in layout)
        urb = Urb(seq, ep, direction, length, setup, body, layout, time.monotonic())
        self.outstanding[seq] = urb
        self.wire.send(header + body + descs)
        return urb

    def send_raw(self, data):
        self.wire.send(data)

    def control(self, request_type, request, value=0, index=0, length=0, data=b""):
        setup = struct.pack("<BBHHH", request_type, request, value, index, length)
        direction = DIR_IN if request_type & 0x80 else DIR_OUT
        return self.submit(0, direction, length, setup, data if direction == DIR_OUT else b"")

    def control_sync(self, *args, timeout=None, **kwargs):
        return self.wait_for(self.control(*args, **kwargs).seqnum, timeout)

    def get_descriptor(self, dtype, index=0, length=255, langid=0, timeout=None):
        reply = self.control_sync(0x80, 6, (dtype << 8) | index, langid, length, timeout=timeout)
        if reply.status != 0:
            raise UsbipError(f"GET_DESCRIPTOR {dtype}/{index}: status {reply.status}")
        return reply.data

    def set_configuration(self, value):
        return self.control_sync(0x00, 9, value, 0, 0)

    def set_interface(self, interface, alternate):
        return self.control_sync(0x01, 11, alternate, interface, 0)

    def iso_in(self, ep, packets=10, packet_size=32):
        return self.submit(ep, DIR_IN, packets * packet_size, packets=[packet_size] * packets,
                           flags=0x2)  # URB_ISO_ASAP

    def iso_out(self, ep, payload, packets=10):
        size = len(payload) // packets
        return self.submit(ep, DIR_OUT, len(payload), data=payload, packets=[size] * packets,
                           flags=0x2)

    def unlink(self, target):
        seq = self._seq()
        self.unlinks[seq] = target
        header = HEADER.pack(CMD_UNLINK, seq, self.device.devid, 0, 0) + struct.pack(">I", target)
        self.wire.send(header + b"\0" * 24)
        return seq

    # --- replies ---

    def receive(self, timeout=None):
        """The next reply, checked; TimeoutError when none comes in time."""
        if self.backlog:
            return self.backlog.pop(0)
        return self._read_reply(timeout)

    def _read_reply(self, timeout):
        raw = self.wire.recv_exact(48, timeout)
        (kind, seq, devid, direction, ep, status, actual, start_frame, number, errors,
         padding) = RET.unpack(raw)
        if (devid, direction, ep) != (0, 0, 0):
            raise ProtocolViolation(f"reply {seq}: devid/direction/ep {devid}/{direction}/{ep}, not 0")
        now = time.monotonic()
        if kind == RET_UNLINK:
            self.wire.note_received(raw)
            target = self.unlinks.pop(seq, None)
            if target is None:
                raise ProtocolViolation(f"RET_UNLINK {seq} for no unlink")
            if status == -ECONNRESET:
                if target not in self.outstanding:
                    raise ProtocolViolation(f"unlink of {target} cancelled an answered request")
                del self.outstanding[target]
                self.cancelled.add(target)
            elif status != 0:
                raise ProtocolViolation(f"RET_UNLINK {seq} status {status}")
            return Reply(RET_UNLINK, seq, status, received_at=now)
        if kind != RET_SUBMIT:
            raise ProtocolViolation(f"reply command {kind}")
        if seq in self.cancelled:
            raise ProtocolViolation(f"RET_SUBMIT {seq} after its unlink was confirmed")
        urb = self.outstanding.pop(seq, None)
        if urb is None:
            raise ProtocolViolation(f"RET_SUBMIT {seq} for no request")
        if actual < 0 or (urb.direction == DIR_IN and actual > urb.length):
            raise ProtocolViolation(f"RET_SUBMIT {seq}: actual_length {actual} for a {urb.length}-byte buffer")
        data = self.wire.recv_exact(actual, timeout) if urb.direction == DIR_IN and actual else b""
        packets = []
        descs = b""
        if urb.iso:
            if number != len(urb.packets):
                raise ProtocolViolation(f"RET_SUBMIT {seq}: {number} packets for {len(urb.packets)}")
            descs = self.wire.recv_exact(ISO_PACKET.size * number, timeout)
            packets = [ISO_PACKET.unpack_from(descs, i * ISO_PACKET.size) for i in range(number)]
            total = sum(p[2] for p in packets)
            if total != actual:
                raise ProtocolViolation(f"RET_SUBMIT {seq}: packets add up to {total}, actual_length {actual}")
            for (offset, length), (r_offset, r_length, r_actual, _) in zip(urb.packets, packets):
                if (r_offset, r_length) != (offset, length) or r_actual > length:
                    raise ProtocolViolation(f"RET_SUBMIT {seq}: packet {r_offset}/{r_length}/{r_actual}")
        elif urb.direction == DIR_OUT and status == 0 and actual != urb.length:
            raise ProtocolViolation(f"RET_SUBMIT {seq}: OUT took {actual} of {urb.length}")
        self.wire.note_received(raw + data + descs)
        return Reply(RET_SUBMIT, seq, status, actual, start_frame, number, errors, data, packets,
                     urb, now)

    def wait_for(self, seqnum, timeout=None):
        """The reply to one request or unlink; others that come first are
        kept for receive()."""
        for i, r in enumerate(self.backlog):
            if r.seqnum == seqnum:
                return self.backlog.pop(i)
        deadline = time.monotonic() + (self.wire.timeout if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no reply to {seqnum}")
            reply = self._read_reply(left)
            if reply.seqnum == seqnum:
                return reply
            self.backlog.append(reply)

    def closed_by_peer(self, timeout=WAIT):
        return self.wire.closed_by_peer(timeout)

    # --- whole steps ---

    def enumerate(self, missing_string_wait=0.2):
        """What a host reads when the device arrives: the device descriptor,
        the configuration (9 bytes, then all of it), the language ids and the
        strings the descriptors name. A string the device leaves unanswered
        is unlinked after missing_string_wait seconds, as a host gives up on
        it. Ends with SET_CONFIGURATION of the configuration's value."""
        device = self.get_descriptor(DESC_DEVICE, length=18)
        if len(device) != 18 or device[0] != 18 or device[1] != DESC_DEVICE:
            raise ProtocolViolation(f"device descriptor {device.hex()}")
        head = self.get_descriptor(DESC_CONFIGURATION, length=9)
        if len(head) != 9 or head[1] != DESC_CONFIGURATION:
            raise ProtocolViolation(f"configuration head {head.hex()}")
        total = struct.unpack_from("<H", head, 2)[0]
        config = self.get_descriptor(DESC_CONFIGURATION, length=total)
        if len(config) != total:
            raise ProtocolViolation(f"configuration of {len(config)} bytes, wTotalLength {total}")
        interfaces, endpoints, string_indexes = parse_configuration(config)
        string_indexes |= {i for i in device[14:17] if i}
        langids = self.get_descriptor(DESC_STRING, 0, length=255)
        langid = struct.unpack_from("<H", langids, 2)[0] if len(langids) >= 4 else 0
        strings = {}
        unanswered = []
        for index in sorted(string_indexes):
            urb = self.control(0x80, 6, (DESC_STRING << 8) | index, langid, 255)
            try:
                reply = self.wait_for(urb.seqnum, missing_string_wait)
            except TimeoutError:
                unlink = self.wait_for(self.unlink(urb.seqnum))
                unanswered.append((index, unlink.status))
                continue
            strings[index] = reply.data[2:reply.data[0]].decode("utf-16-le", "replace")
        self.set_configuration(config[5])
        return {
            "device": device,
            "configuration": config,
            "interfaces": interfaces,
            "endpoints": endpoints,
            "langid": langid,
            "strings": strings,
            "unanswered_strings": unanswered,
        }


def parse_configuration(config):
    """Interfaces {(number, alternate): (class, subclass, protocol)},
    endpoints {address: (attributes, max packet size)} and the string
    indexes the configuration names."""
    interfaces, endpoints, strings = {}, {}, set()
    pos = 0
    while pos < len(config):
        length = config[pos]
        if length < 2 or pos + length > len(config):
            raise ProtocolViolation(f"descriptor at {pos} of length {length}")
        d = config[pos:pos + length]
        if d[1] == 2 and length >= 9 and d[6]:
            strings.add(d[6])
        if d[1] == 4 and length >= 9:
            interfaces[(d[2], d[3])] = (d[5], d[6], d[7])
            if d[8]:
                strings.add(d[8])
        if d[1] == 5 and length >= 7:
            endpoints[d[2]] = (d[3], struct.unpack_from("<H", d, 4)[0])
        pos += length
    return interfaces, endpoints, strings


def stream(session, seconds, out_ep=0x01, in_ep=0x82, packet_size=32, depth=3):
    """Streams isochronous audio both ways for a while with depth requests in
    flight per direction, each of ten 1 ms packets; returns the replies."""
    session.set_interface(1, 1)
    session.set_interface(2, 1)
    replies = {"in": [], "out": []}
    pcm = bytes(range(256)) * ((10 * packet_size) // 256 + 1)
    in_flight = {}
    for _ in range(depth):
        in_flight[session.iso_in(in_ep & 0x0F, 10, packet_size).seqnum] = "in"
        in_flight[session.iso_out(out_ep & 0x0F, pcm[:10 * packet_size]).seqnum] = "out"
    end = time.monotonic() + seconds
    while in_flight:
        reply = session.receive()
        way = in_flight.pop(reply.seqnum, None)
        if way is None:
            continue
        replies[way].append(reply)
        if time.monotonic() < end:
            if way == "in":
                in_flight[session.iso_in(in_ep & 0x0F, 10, packet_size).seqnum] = "in"
            else:
                in_flight[session.iso_out(out_ep & 0x0F, pcm[:10 * packet_size]).seqnum] = "out"
    session.set_interface(1, 0)
    session.set_interface(2, 0)
    return replies


def tone_pcm(freq, rate, start, samples, amplitude=8000):
    """samples of a sine, 16-bit little-endian as USB audio carries it,
    from sample index start."""
    return b"".join(struct.pack("<h", int(round(amplitude * math.sin(2 * math.pi * freq * (start + i) / rate))))
                    for i in range(samples))


# A call as Linux's drivers carry it at full speed: the audio driver's
# capture one packet per request with a dozen in flight, its playback six
# packets per request with under 20 ms queued; the HID driver keeps one
# interrupt-IN request pending while the device is open.
LINUX_CALL_SHAPES = {"capture_packets": 1, "capture_in_flight": 12,
                     "playback_packets": 6, "playback_in_flight": 3, "interrupt_pending": True}
# The shapes call_audio used before it took others: ten-packet requests,
# three in flight each way, no interrupt request.
TEN_PACKET_CALL_SHAPES = {"capture_packets": 10, "capture_in_flight": 3,
                          "playback_packets": 10, "playback_in_flight": 3, "interrupt_pending": False}


def call_audio(session, seconds, rate=16000, tone_hz=1000.0, amplitude=8000, depth=3, on_start=None,
               unlink_every=0, shapes=None):
    """A call as the host's audio driver plays it: both streaming interfaces
    on, the tone played into the speaker endpoint, capture requests kept in
    flight, each answered request replaced at once, so the device's 10 ms
    steps set the pace. shapes (LINUX_CALL_SHAPES or the like) gives the
    packets per request and the requests in flight each way, and whether an
    interrupt request on endpoint 3 is kept pending ("hid" replies); without
    it, ten-packet requests with depth in flight each way. on_start() runs
    once both interfaces are on. With unlink_every N, every Nth capture
    reply is followed by one more capture request that is unlinked at once
    (as a host driver cancels a transfer). Returns the replies of both ways
    ("in", "out"), the unlink replies ("unlinked") and the interrupt
    replies ("hid")."""
    if shapes is None:
        shapes = dict(TEN_PACKET_CALL_SHAPES, capture_in_flight=depth, playback_in_flight=depth)
    block = rate // 100
    packet_size = 2 * block // 10
    capture_packets = shapes["capture_packets"]
    playback_packets = shapes["playback_packets"]
    session.set_interface(1, 1)
    session.set_interface(2, 1)
    if on_start:
        on_start()
    replies = {"in": [], "out": [], "unlinked": [], "hid": []}
    unlinks = set()
    played = 0
    in_flight = {}

    def play():
        nonlocal played
        samples = playback_packets * block // 10
        pcm = tone_pcm(tone_hz, rate, played, samples, amplitude)
        played += samples
        in_flight[session.iso_out(1, pcm, playback_packets).seqnum] = "out"

    def capture():
        in_flight[session.iso_in(2, capture_packets, packet_size).seqnum] = "in"

    def interrupt():
        in_flight[session.submit(3, DIR_IN, 64).seqnum] = "hid"

    for _ in range(shapes["capture_in_flight"]):
        capture()
    for _ in range(shapes["playback_in_flight"]):
        play()
    if shapes["interrupt_pending"]:
        interrupt()
    end = time.monotonic() + seconds
    while in_flight:
        reply = session.receive()
        if reply.seqnum in unlinks:
            unlinks.discard(reply.seqnum)
            replies["unlinked"].append(reply)
            continue
        way = in_flight.pop(reply.seqnum, None)
        if way is None:
            continue
        replies[way].append(reply)
        if time.monotonic() < end:
            if way == "in":
                capture()
                if unlink_every and len(replies["in"]) % unlink_every == 0:
                    unlinks.add(session.unlink(session.iso_in(2, capture_packets, packet_size).seqnum))
            elif way == "out":
                play()
            else:
                interrupt()
        elif way == "out" and played % block:
            # Ends on a whole 10 ms block, as the device takes them.
            samples = block - played % block
            pcm = tone_pcm(tone_hz, rate, played, samples, amplitude)
            played += samples
            in_flight[session.iso_out(1, pcm, samples * 10 // block).seqnum] = "out"
    while unlinks:
        reply = session.receive(timeout=WAIT)
        if reply.seqnum in unlinks:
            unlinks.discard(reply.seqnum)
            replies["unlinked"].append(reply)
    session.set_interface(1, 0)
    session.set_interface(2, 0)
    return replies


# Linux's USB audio driver at full speed: capture one packet per request
# with a dozen in flight, playback one to six packets per request.
LINUX_CAPTURE_SHAPES = (1,)
LINUX_CAPTURE_IN_FLIGHT = 12
LINUX_PLAYBACK_SHAPES = (1, 2, 3, 4, 5, 6)
LINUX_PLAYBACK_IN_FLIGHT = 4


def counting_pcm(first_sample, nbytes):
    """16-bit little-endian samples counting up from first_sample."""
    return b"".join(struct.pack("<H", (first_sample + i) & 0xFFFF) for i in range(nbytes // 2))


def counting_breaks(pcm):
    """Sample positions where a counting pattern does not go on by one."""
    samples = struct.unpack(f"<{len(pcm) // 2}H", pcm[:len(pcm) // 2 * 2])
    return [i for i in range(1, len(samples)) if samples[i] != (samples[i - 1] + 1) & 0xFFFF]


@dataclasses.dataclass
class StreamResult:
    capture: list
    playback: list
    playback_packets_sent: int

    @property
    def capture_pcm(self):
        return b"".join(r.data for r in self.capture)

    def packets_per_second(self, way):
        """Packets completed per second from the first reply to the last."""
        got = self.capture if way == "in" else self.playback
        if len(got) < 2:
            return 0.0
        packets = sum(r.number_of_packets for r in got[1:])
        return packets / (got[-1].received_at - got[0].received_at)


def linux_stream(session, seconds, packet_size=32, capture_shapes=LINUX_CAPTURE_SHAPES,
                 capture_in_flight=LINUX_CAPTURE_IN_FLIGHT, playback_shapes=LINUX_PLAYBACK_SHAPES,
                 playback_in_flight=LINUX_PLAYBACK_IN_FLIGHT, in_ep=0x82, out_ep=0x01, before_idle=None):
    """Streams both ways with the given request shapes (packets per request,
    taken in turn) and requests in flight, for a while. Playback carries a
    counting pattern and ends on a whole 10 ms block. A direction with no
    requests in flight is not streamed. before_idle(result), when given,
    runs once every request is answered and before the interfaces are set
    idle (which drops what the server still holds for the device)."""
    if playback_in_flight:
        session.set_interface(1, 1)
    if capture_in_flight:
        session.set_interface(2, 1)
    in_flight = {}
    turn = {"in": 0, "out": 0}
    sent = {"samples": 0, "packets": 0}
    result = StreamResult([], [], 0)

    def submit(way, packets=None):
        shapes = capture_shapes if way == "in" else playback_shapes
        if packets is None:
            packets = shapes[turn[way] % len(shapes)]
            turn[way] += 1
        if way == "in":
            urb = session.iso_in(in_ep & 0x0F, packets, packet_size)
        else:
            pcm = counting_pcm(sent["samples"], packets * packet_size)
            sent["samples"] += len(pcm) // 2
            sent["packets"] += packets
            urb = session.iso_out(out_ep & 0x0F, pcm, packets)
        in_flight[urb.seqnum] = way

    for _ in range(capture_in_flight):
        submit("in")
    for _ in range(playback_in_flight):
        submit("out")
    end = time.monotonic() + seconds
    rounded = False
    while in_flight:
        reply = session.receive()
        way = in_flight.pop(reply.seqnum, None)
        if way is None:
            continue
        (result.capture if way == "in" else result.playback).append(reply)
        if time.monotonic() < end:
            submit(way)
        elif way == "out" and not rounded:
            rounded = True
            if sent["packets"] % 10:
                submit("out", 10 - sent["packets"] % 10)
    result.playback_packets_sent = sent["packets"]
    if before_idle:
        before_idle(result)
    if playback_in_flight:
        session.set_interface(1, 0)
    if capture_in_flight:
        session.set_interface(2, 0)
    return result


# --- pcap ---

def write_pcap(path, sessions):
    """Writes recorded sessions [(client port, server port, messages)] as an
    Ethernet/IPv4/TCP capture on 127.0.0.1, one segment per message, with
    each connection's handshake and close."""
    out = [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1)]

    def checksum(data):
        if len(data) % 2:
            data += b"\0"
        s = sum(struct.unpack(f">{len(data) // 2}H", data))
        while s >> 16:
            s = (s & 0xFFFF) + (s >> 16)
        return ~s & 0xFFFF

    def frame(ts, from_client, cport, sport, seq, ack, flags, payload):
        src, dst = (cport, sport) if from_client else (sport, cport)
        tcp = struct.pack(">HHIIBBHHH", src, dst, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4,
                          flags, 65535, 0, 0)
        ip_src = ip_dst = socket.inet_aton("127.0.0.1")
        pseudo = ip_src + ip_dst + struct.pack(">BBH", 0, 6, len(tcp) + len(payload))
        csum = checksum(pseudo + tcp + payload)
        tcp = tcp[:16] + struct.pack(">H", csum) + tcp[18:]
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64,
                         6, 0, ip_src, ip_dst)
        ip = ip[:10] + struct.pack(">H", checksum(ip)) + ip[12:]
        eth = b"\0" * 12 + b"\x08\x00"
        packet = eth + ip + tcp + payload
        sec = int(ts)
        usec = int((ts - sec) * 1e6)
        out.append(struct.pack("<IIII", sec, usec, len(packet), len(packet)) + packet)

    SYN, FIN, PSH, ACK = 0x02, 0x01, 0x08, 0x10
    for cport, sport, messages in sessions:
        if not messages:
            continue
        t0 = messages[0][0] - 0.001
        cseq, sseq = 1000, 5000
        frame(t0, True, cport, sport, cseq, 0, SYN, b"")
        frame(t0, False, cport, sport, sseq, cseq + 1, SYN | ACK, b"")
        cseq += 1
        sseq += 1
        frame(t0, True, cport, sport, cseq, sseq, ACK, b"")
        for ts, from_client, data in messages:
            for i in range(0, len(data), 60000):
                chunk = data[i:i + 60000]
                if from_client:
                    frame(ts, True, cport, sport, cseq, sseq, PSH | ACK, chunk)
                    cseq += len(chunk)
                else:
                    frame(ts, False, cport, sport, sseq, cseq, PSH | ACK, chunk)
                    sseq += len(chunk)
        t1 = messages[-1][0] + 0.001
        frame(t1, True, cport, sport, cseq, sseq, FIN | ACK, b"")
        frame(t1, False, cport, sport, sseq, cseq + 1, FIN | ACK, b"")
        frame(t1, True, cport, sport, cseq + 1, sseq + 1, ACK, b"")
    with open(path, "wb") as f:
        f.write(b"".join(out))


# --- command line ---

def _print_device(d):
    print(f"{d.busid}: {d.vendor:04x}:{d.product:04x} bcdDevice {d.bcd_device:04x} "
          f"speed {d.speed} class {d.device_class:02x}/{d.device_subclass:02x}/{d.device_protocol:02x}")
    for i, (c, s, p) in enumerate(d.interfaces):
        print(f"    interface {i}: {c:02x}/{s:02x}/{p:02x}")


def main(argv=None):
    parser = argparse.ArgumentParser(description="USB/IP host emulator")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=3240)
    parser.add_argument("--timeout", type=float, default=WAIT)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("list")
    enum = sub.add_parser("enumerate")
    enum.add_argument("busid")
    st = sub.add_parser("stream")
    st.add_argument("busid")
    st.add_argument("--seconds", type=float, default=1.0)
    st.add_argument("--packet-size", type=int, default=32)
    st.add_argument("--linux", action="store_true", help="Linux's audio-driver request shapes")
    st.add_argument("--pcap")
    args = parser.parse_args(argv)

    try:
        if args.command == "list":
            for d in list_devices(args.host, args.port, args.timeout):
                _print_device(d)
            return 0
        recorder = [] if getattr(args, "pcap", None) else None
        with Session.open(args.host, args.port, args.busid, args.timeout,
                          record=recorder is not None) as s:
            _print_device(s.device)
            info = s.enumerate()
            for index, text in sorted(info["strings"].items()):
                print(f"    string {index}: {text}")
            for index, status in info["unanswered_strings"]:
                print(f"    string {index}: no answer (unlink status {status})")
            if args.command == "stream" and args.linux:
                result = linux_stream(s, args.seconds, packet_size=args.packet_size)
                for way in ("in", "out"):
                    print(f"    {way}: {result.packets_per_second(way):.1f} packets/s")
                print(f"    capture breaks: {len(counting_breaks(result.capture_pcm))}")
            elif args.command == "stream":
                replies = stream(s, args.seconds, packet_size=args.packet_size)
                for way in ("in", "out"):
                    got = replies[way]
                    if len(got) > 1:
                        span = got[-1].received_at - got[0].received_at
                        pace = 1000 * span / (len(got) - 1)
                    else:
                        pace = 0.0
                    total = sum(r.actual_length for r in got)
                    print(f"    {way}: {len(got)} requests, {total} bytes, one per {pace:.1f} ms")
            if recorder is not None:
                write_pcap(args.pcap, [s.record()])
        return 0
    except (UsbipError, TimeoutError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
