#!/usr/bin/python3
"""Phone simulator: plays the desk phone against the connector on 127.0.0.1.

The connector is the TCP client; the simulator listens (`transport` "tcp",
"tls" for TLS 1.0 with the test PKI of make_test_pki.sh and a required client
certificate, or "any", told apart by the first bytes) and speaks both framings:

    old   {cmd, len, payload}                            never numbered or acked
    new   {cmd, kind, 0, version, seq le32, len le32} + JSON text + NUL

A new-framing phone answers the format probe (0x66) with an old-framed
NOTIFY_SUPPORT_NEW_FORMATE (0x39) and frames its own commands the new way from
then on; an old phone stays silent and old. The connector's frames are read in
whichever framing they come. The phone acknowledges every new-framing request,
numbers its own from 1, resends them about 300, 550 and 850 ms after the first
sending until acknowledged, and takes a (seq, cmd) pair seen within 10 s as a
duplicate (acknowledged again, recorded with `duplicate`, not answered). An
UN_PAIR or CLOSE_FD in either direction ends the phone's pairing: numbering,
duplicate filter and keepalive start afresh.

Scripting a pairing from pytest:

    from phone_sim import PhoneSim, PLEQ_CMD_C2P_PIN_VERIFICATION, ...

    with PhoneSim(transport="tls", pki_dir=pki, pair_mode=1, pair_code="123456",
                  conv_id="") as sim:
        ... start the connector against 127.0.0.1:sim.port ...
        sim.wait_for(PLEQ_CMD_C2P_PIN_VERIFICATION, timeout=10)
        sim.wait_for(PLEQ_CMD_C2P_VERSION_INFO, timeout=10)
        sim.send_active_ok()
        lock = sim.wait_for(PLEQ_CMD_C2P_PHONE_LOCK)   # decoded: lock.fields
        sim.check()                                    # no frame broke the rules

The phone answers by itself as its attributes say (any may change at any time):
`new_framing`, `version` (its requests' version byte), `conflict` (a PC address:
the paired-information answer becomes those 4 bytes), `conv_id` (taken over
from the connector when `remember_conv_id`), `pair_mode` (None: no answer),
`pair_code` or a fixed `verification_result`, `device` (DeviceInfo; None: no
answer), `auto_active_ok` (ACTIVE_OK after the connector's version
information), `keepalive` ("periodic" every `keepalive_interval` s from the
paired information on, "reply" to each keepalive, or "off"), `silent` (no
acknowledgement, answer, keepalive or resend: the connector sees no sign of
life) and `ack_filter` (frame -> bool). `sim.on(cmd, fn)` replaces one answer
(fn(sim, frame), or None). Send helpers (`send_paired_info`, `send_conflict`,
`send_pairing_mode`, `send_verification_result`, `send_dev_info`,
`send_active_ok`, `send_keepalive`, `send_un_pair`, `send_close_fd`,
`send_disable`, `send_call_start`, `send_call_end`, `send_dtmf`, or
`send(cmd, **fields)` for any command) frame as the connection does unless
`framing=` says otherwise. `drop()`, `stop_listening()`, `listen_again()` and
`announce()` (the 6-byte UDP address datagram) play the network.

Broken and hostile phones, for the connector's bounds on reconnecting: the
`misbehaviour` attribute (None, or one of MISBEHAVIOURS; it may change at any
time and applies to the connections accepted from then on):

    accept-and-close               accept, take the first bytes, then close
    tls13-reject-after-handshake   TLS 1.3 only, refusing the PC's certificate:
                                   TLS 1.3 tells the client only after its
                                   handshake has returned, at its first read
    silent-after-connect           accept (and finish TLS), then take every frame
                                   and answer nothing: no acknowledgement,
                                   answer, keepalive or resend

What it records: `sim.frames(...)` and `wait_for(...)` give decoded frames
(command, framing, kind, version, seq, JSON or old-layout fields); `sim.locked`,
`pc_status`, `pc_version`, `pc_conv_id` and `codes` what the connector told the
phone; `sim.connections` each connection's transport, TLS version and client
certificate; `sim.errors` every frame that breaks the wire rules (unknown or
misframed command, wrong version byte, payload size or layout, JSON members
missing, out of order, of the wrong type or not in the formatted layout, an
acknowledgement that matches no request).

As a command it listens until interrupted and prints one line per frame:

    /usr/bin/python3 phone_sim.py --port 0 --transport tls --pki build/normal/tests/pki
"""

import argparse
import base64
import dataclasses
import json
import math
import os
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from child import WAIT  # noqa: E402
from tls_peer import TlsServer, make_context  # noqa: E402

# ---------------------------------------------------------------------------
# Command codes (P2C phone to PC, C2P PC to phone, COM both ways)

PLEQ_CMD_C2P_CFG_USER_INFO = 0x10
PLEQ_CMD_C2P_CFG_AUTH_URI = 0x11
PLEQ_CMD_C2P_CFG_PASSWORD = 0x12
PLEQ_CMD_C2P_CFG_SIP_URI = 0x14
PLEQ_CMD_C2P_CFG_CANCEL = 0x15
PLEQ_CMD_C2P_GET_DEV_INFO = 0x16
PLEQ_CMD_C2P_CLT_SING_IN = 0x17
PLEQ_CMD_C2P_CLT_SING_OUT = 0x18
PLEQ_CMD_C2P_GET_PAIRED_INFO = 0x19
PLEQ_CMD_C2P_SYSLOG_UPDATE = 0x1b
PLEQ_CMD_C2P_PIN_VERIFICATION = 0x1c
PLEQ_CMD_C2P_PHONE_LOCK = 0x1d
PLEQ_CMD_C2P_GET_PAIRING_MODE = 0x1e
PLEQ_CMD_C2P_CANCEL_PAIRING_CODE = 0x1f
PLEQ_CMD_C2P_CONNECT_TYPE = 0x20
PLEQ_CMD_P2C_GRUU = 0x21
PLEQ_CMD_P2C_ACTIVE_OK = 0x22
PLEQ_CMD_P2C_ACTIVE_FAILED = 0x23
PLEQ_CMD_P2C_HELP_LOGIN_FAIL = 0x24
PLEQ_CMD_P2C_REQUEST_HELP_LOGIN = 0x25
PLEQ_CMD_P2C_DEV_NAME = 0x26
PLEQ_CMD_P2C_DEV_VID = 0x27
PLEQ_CMD_P2C_DEV_PID = 0x28
PLEQ_CMD_P2C_DEV_REV = 0x29
PLEQ_CMD_COM_UN_PAIR = 0x2a
PLEQ_CMD_COM_UN_SIGN = 0x2b
PLEQ_CMD_P2C_PAIRED_INFO = 0x2c
PLEQ_CMD_P2C_SYSLOG_INFO = 0x2e
PLEQ_CMD_P2C_CANCEL_HELP_LOGIN = 0x2f
PLEQ_CMD_P2C_SIP_VERSION = 0x30
PLEQ_CMD_P2C_VERIFICATION_RESULT = 0x31
PLEQ_CMD_P2C_PLEQ_DISABLE = 0x32
PLEQ_CMD_P2C_PAIRING_MODE_RESULT = 0x34
PLEQ_CMD_P2C_PAIR_MODE_SWITCH = 0x35
PLEQ_CMD_P2C_ACCEPT_CALL = 0x36
PLEQ_CMD_P2C_NOFITY_INACTIVE = 0x37
PLEQ_CMD_P2C_SEND_UPDATE_URL = 0x38
PLEQ_CMD_P2C_NOTIFY_SUPPORT_NEW_FORMATE = 0x39
PLEQ_CMD_COM_CLOSE_FD = 0x3a
PLEQ_CMD_C2P_PLEQ_VERSION = 0x3b
PLEQ_CMD_P2C_DEV_INFO = 0x3c
PLEQ_CMD_P2C_ACC_SIGN_OUT = 0x3d
PLEQ_CMD_C2P_DEVICE_ACTIVE = 0x40
PLEQ_CMD_C2P_DEVICE_UN_ACTIVE = 0x41
PLEQ_CMD_C2P_DEVICE_UPDATE = 0x42
PLEQ_CMD_C2P_CALL_MUTE_USER = 0x44
PLEQ_CMD_P2C_CALL_START = 0x50
PLEQ_CMD_P2C_CALL_END = 0x51
PLEQ_CMD_P2C_CALL_DTMF_VALUE = 0x55
PLEQ_CMD_P2C_CALL_PC_AUDIO_MUTE = 0x56
PLEQ_CMD_P2C_CALL_DEACTIVE = 0x57
PLEQ_CMD_C2P_KEEPALIVE = 0x60
PLEQ_CMD_P2C_KEEPALIVE = 0x61
PLEQ_CMD_C2P_LYNC_INACTIVE = 0x62
PLEQ_CMD_C2P_PAIR_CONV_ID = 0x65
PLEQ_CMD_C2P_DETECT_NEW_FORMATE = 0x66
PLEQ_CMD_C2P_VERSION_INFO = 0x67
PLEQ_CMD_C2P_UPDATE_PC_STATUS = 0x68

NAMES = {v: k for k, v in list(globals().items()) if k.startswith("PLEQ_CMD_")}

FRAME_KIND_REQUEST = 0
FRAME_KIND_ACK = 1
HEADER = struct.Struct("<BBBBII")  # cmd, kind, reserved, version, seq, len

MAX_NEW_PAYLOAD = 1024
MAX_FRAME = 2048

MISBEHAVIOURS = ("accept-and-close", "tls13-reject-after-handshake", "silent-after-connect")

# Delivery of the phone's own new-framing requests, as the connector does it.
FIRST_RESEND_MS = 300
RESEND_STEP_MS = 250
RESEND_GROWTH_MS = 50
MAX_RESENDS = 3
ENTRY_LIFETIME_MS = 10000

# ---------------------------------------------------------------------------
# Payload layouts. JSON members: (key, type) in the order they are written.
# Old layouts: (field, kind[, size]) with kinds u8, u16le, u16be, i32le,
# u32be, ip4 (4 bytes, first octet first), text (zero-terminated, the rest of
# the payload) and fixtext (a zero-padded field of fixed size).


@dataclasses.dataclass(frozen=True)
class Layout:
    json: tuple = None   # None: the command has no new-framing JSON payload
    old: tuple = None    # None: the command has no old-framing layout
    new_raw: bool = False  # the new framing carries the old layout, not JSON


EMPTY = Layout(json=(), old=())

C2P_LAYOUTS = {
    PLEQ_CMD_C2P_CFG_USER_INFO: Layout(json=(("sip_uri", str), ("auth_uri", str), ("password", str))),
    PLEQ_CMD_C2P_CFG_AUTH_URI: Layout(old=(("auth_uri", "text"),)),
    PLEQ_CMD_C2P_CFG_PASSWORD: Layout(old=(("password", "text"),)),
    PLEQ_CMD_C2P_CFG_SIP_URI: Layout(old=(("sip_uri", "text"),)),
    PLEQ_CMD_C2P_CFG_CANCEL: EMPTY,
    PLEQ_CMD_C2P_GET_DEV_INFO: EMPTY,
    PLEQ_CMD_C2P_CLT_SING_IN: Layout(json=(("present_status", int),), old=(("present_status", "u16le"),)),
    PLEQ_CMD_C2P_CLT_SING_OUT: EMPTY,
    PLEQ_CMD_C2P_GET_PAIRED_INFO: EMPTY,
    PLEQ_CMD_C2P_SYSLOG_UPDATE: Layout(
        json=(("deadline", int), ("log_method", int), ("log_level", int), ("server_ip", int)),
        old=(("deadline", "u8"), ("log_method", "u8"), ("log_level", "u8"), ("reserved", "u8"),
             ("server_ip", "ip4"))),
    PLEQ_CMD_C2P_PIN_VERIFICATION: Layout(json=(("pair_code", str),), old=(("pair_code", "text"),)),
    PLEQ_CMD_C2P_PHONE_LOCK: Layout(json=(("phone_lock", int),), old=(("phone_lock", "i32le"),)),
    PLEQ_CMD_C2P_GET_PAIRING_MODE: EMPTY,
    PLEQ_CMD_C2P_CANCEL_PAIRING_CODE: EMPTY,
    PLEQ_CMD_C2P_CONNECT_TYPE: Layout(old=(("connect_type", "i32le"),)),
    PLEQ_CMD_COM_UN_PAIR: EMPTY,
    PLEQ_CMD_COM_CLOSE_FD: EMPTY,
    PLEQ_CMD_C2P_PLEQ_VERSION: Layout(old=(("pleq_version", "text"),)),
    PLEQ_CMD_C2P_DEVICE_ACTIVE: Layout(
        json=(("rtp_port", int), ("srtp_key", str), ("codec_name", str), ("codec_samplerate", int)),
        old=(("rtp_port", "u32be"), ("srtp_key", "fixtext", 128))),
    PLEQ_CMD_C2P_DEVICE_UN_ACTIVE: EMPTY,
    PLEQ_CMD_C2P_DEVICE_UPDATE: Layout(
        json=(("display_name", str), ("conversation_id", str), ("inc_call_type", int)),
        old=(("display_name", "text"),)),
    PLEQ_CMD_C2P_CALL_MUTE_USER: Layout(json=(("mute_status", int),), old=(("mute_status", "i32le"),)),
    PLEQ_CMD_C2P_KEEPALIVE: EMPTY,
    PLEQ_CMD_C2P_LYNC_INACTIVE: EMPTY,
    PLEQ_CMD_C2P_PAIR_CONV_ID: Layout(old=(("pair_conv_id", "fixtext", 48),)),
    PLEQ_CMD_C2P_DETECT_NEW_FORMATE: Layout(old=()),
    PLEQ_CMD_C2P_VERSION_INFO: Layout(json=(("pleq_version", str), ("connect_type", int), ("pair_conv_id", str))),
    PLEQ_CMD_C2P_UPDATE_PC_STATUS: Layout(json=(("pc_status", int),)),
}

P2C_LAYOUTS = {
    PLEQ_CMD_P2C_GRUU: Layout(json=(("device_gruu", str),), old=(("device_gruu", "text"),)),
    PLEQ_CMD_P2C_ACTIVE_OK: EMPTY,
    PLEQ_CMD_P2C_ACTIVE_FAILED: EMPTY,
    PLEQ_CMD_P2C_HELP_LOGIN_FAIL: EMPTY,
    PLEQ_CMD_P2C_REQUEST_HELP_LOGIN: EMPTY,
    PLEQ_CMD_P2C_DEV_NAME: Layout(old=(("device_name", "text"),)),
    PLEQ_CMD_P2C_DEV_VID: Layout(old=(("device_vid", "u16be"),)),
    PLEQ_CMD_P2C_DEV_PID: Layout(old=(("device_pid", "u16be"),)),
    PLEQ_CMD_P2C_DEV_REV: Layout(old=(("device_rev", "u16be"),)),
    PLEQ_CMD_COM_UN_PAIR: EMPTY,
    PLEQ_CMD_COM_UN_SIGN: EMPTY,
    PLEQ_CMD_P2C_PAIRED_INFO: Layout(
        json=(("phone_mac", str), ("phone_ip", str), ("phone_name", str), ("pair_conv_id", str)),
        old=(("phone_mac", "fixtext", 32), ("phone_ip", "fixtext", 32), ("phone_name", "fixtext", 32),
             ("pair_conv_id", "fixtext", 48))),
    PLEQ_CMD_P2C_SYSLOG_INFO: Layout(json=(("operate_type", int),), old=()),
    PLEQ_CMD_P2C_CANCEL_HELP_LOGIN: EMPTY,
    # The connector copies this payload as text in both framings.
    PLEQ_CMD_P2C_SIP_VERSION: Layout(old=(("sip_version", "text"),), new_raw=True),
    PLEQ_CMD_P2C_VERIFICATION_RESULT: Layout(
        json=(("pair_code_ver_result", int),), old=(("pair_code_ver_result", "i32le"),)),
    PLEQ_CMD_P2C_PLEQ_DISABLE: EMPTY,
    PLEQ_CMD_P2C_PAIRING_MODE_RESULT: Layout(json=(("pair_mode", int),), old=(("pair_mode", "u8"),)),
    PLEQ_CMD_P2C_PAIR_MODE_SWITCH: Layout(json=(("pair_mode", int),), old=(("pair_mode", "u8"),)),
    PLEQ_CMD_P2C_ACCEPT_CALL: EMPTY,
    PLEQ_CMD_P2C_NOFITY_INACTIVE: EMPTY,
    PLEQ_CMD_P2C_SEND_UPDATE_URL: Layout(json=(("update_url", str),), old=(("update_url", "text"),)),
    PLEQ_CMD_P2C_NOTIFY_SUPPORT_NEW_FORMATE: EMPTY,
    PLEQ_CMD_COM_CLOSE_FD: EMPTY,
    PLEQ_CMD_P2C_DEV_INFO: Layout(
        json=(("device_name", str), ("device_vid", int), ("device_pid", int), ("device_rev", int),
              ("codec_name", str), ("codec_samplerate", int), ("sw_version", str),
              ("sip_version", str), ("update_url", str), ("device_gruu", str)),
        old=(("device_rev", "u16be"),)),
    PLEQ_CMD_P2C_ACC_SIGN_OUT: EMPTY,
    PLEQ_CMD_P2C_CALL_START: Layout(
        json=(("rtp_port", int), ("strp_key", str)),
        old=(("rtp_port", "u32be"), ("strp_key", "text"))),
    PLEQ_CMD_P2C_CALL_END: Layout(json=(("hung_up", int), ("need_clean", int)), old=(("hung_up", "i32le"),)),
    PLEQ_CMD_P2C_CALL_DTMF_VALUE: Layout(
        json=(("dtmf_key", int), ("dtmf_type", int)), old=(("dtmf_key", "u8"), ("dtmf_type", "u8"))),
    PLEQ_CMD_P2C_CALL_PC_AUDIO_MUTE: EMPTY,
    PLEQ_CMD_P2C_CALL_DEACTIVE: EMPTY,
    PLEQ_CMD_P2C_KEEPALIVE: EMPTY,
}

# The old framing describes the device in four commands, the revision last.
OLD_DEVICE_DESCRIPTION = ((PLEQ_CMD_P2C_DEV_NAME, "device_name"), (PLEQ_CMD_P2C_DEV_VID, "device_vid"),
                          (PLEQ_CMD_P2C_DEV_PID, "device_pid"), (PLEQ_CMD_P2C_DEV_REV, "device_rev"))

_FIXED = {"u8": ("<B", 1), "u16le": ("<H", 2), "u16be": (">H", 2), "i32le": ("<i", 4),
          "u32be": (">I", 4)}


def cjson_text(obj):
    """A flat object as cJSON's formatted printer writes it: one member per
    line, a tab before each member and after each colon."""
    if not obj:
        return "{\n}"
    members = ["\t%s:\t%s" % (json.dumps(k, ensure_ascii=False), json.dumps(v, ensure_ascii=False))
               for k, v in obj.items()]
    return "{\n" + ",\n".join(members) + "\n}"


def encode_json(obj):
    return cjson_text(obj).encode("utf-8") + b"\0"


def encode_old(layout, fields):
    """Old-framing bytes of a layout; a field not given is 0 or empty."""
    out = bytearray()
    for entry in layout:
        name, kind = entry[0], entry[1]
        value = fields.get(name)
        if kind in _FIXED:
            fmt, _ = _FIXED[kind]
            out += struct.pack(fmt, int(value or 0))
        elif kind == "ip4":
            out += socket.inet_aton(value or "0.0.0.0")
        elif kind == "text":
            out += _as_bytes(value) + b"\0"
        elif kind == "fixtext":
            size = entry[2]
            out += _as_bytes(value)[:size - 1].ljust(size, b"\0")
    return bytes(out)


def decode_old(layout, payload):
    """Fields of an old-framing payload, and what is wrong with its size."""
    fields, problems, pos = {}, [], 0
    for entry in layout:
        name, kind = entry[0], entry[1]
        if kind in _FIXED or kind == "ip4":
            size = 4 if kind == "ip4" else _FIXED[kind][1]
            chunk = payload[pos:pos + size]
            if len(chunk) < size:
                problems.append("field %s cut short" % name)
                chunk = chunk.ljust(size, b"\0")
            fields[name] = (socket.inet_ntoa(chunk) if kind == "ip4"
                            else struct.unpack(_FIXED[kind][0], chunk)[0])
            pos += size
        elif kind == "text":
            rest = payload[pos:]
            if not rest.endswith(b"\0"):
                problems.append("text %s lacks its terminating zero" % name)
            fields[name] = _text(rest)
            pos = len(payload)
        elif kind == "fixtext":
            size = entry[2]
            chunk = payload[pos:pos + size]
            if len(chunk) < size:
                problems.append("field %s cut short" % name)
            fields[name] = _text(chunk)
            pos += size
    if pos != len(payload):
        problems.append("payload is %d bytes, layout wants %d" % (len(payload), pos))
    return fields, problems


def _as_bytes(value):
    if value is None:
        return b""
    return value if isinstance(value, bytes) else str(value).encode("utf-8")


def _text(raw):
    return raw.split(b"\0", 1)[0].decode("utf-8", errors="replace")


def announcement(address, checksum=None):
    """The 6-byte address datagram: IPv4 address, then the big-endian 16-bit
    sum of its four bytes."""
    raw = socket.inet_aton(address)
    return raw + struct.pack(">H", sum(raw) if checksum is None else checksum)


def announce(port, address="127.0.0.1", *, checksum=None, raw=None, to="127.0.0.1"):
    """Sends the address datagram (or `raw` bytes) to `to`:`port` over UDP."""
    data = raw if raw is not None else announcement(address, checksum)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(data, (to, port))
    return data


# ---------------------------------------------------------------------------
# Records


@dataclasses.dataclass
class Frame:
    """One frame on the link. `direction` is "rx" (from the connector) or
    "tx" (from the simulator); `kind` and `version` and `seq` are None in the
    old framing; `fields` holds the decoded payload (the JSON object in the
    new framing)."""
    direction: str
    cmd: int
    framing: str
    payload: bytes
    raw: bytes
    conn: int
    kind: int = None
    version: int = None
    seq: int = None
    json: dict = None
    json_text: str = None
    fields: dict = dataclasses.field(default_factory=dict)
    duplicate: bool = False
    resend: bool = False
    time: float = dataclasses.field(default_factory=time.monotonic)

    @property
    def name(self):
        return NAMES.get(self.cmd, "0x%02x" % self.cmd)

    @property
    def is_ack(self):
        return self.kind == FRAME_KIND_ACK

    def __str__(self):
        if self.framing == "old":
            head = "%s old %s" % (self.direction.upper(), self.name)
        else:
            head = "%s new %s %s v%d seq %d%s%s" % (
                self.direction.upper(), self.name, "ACK" if self.is_ack else "REQ", self.version,
                self.seq, " DUP" if self.duplicate else "", " RESEND" if self.resend else "")
        shown = dict(self.fields)
        if "password" in shown:
            shown["password"] = "***"
        return head + (" " + json.dumps(shown, ensure_ascii=False) if shown else "")


@dataclasses.dataclass
class DeviceInfo:
    """What the phone says about itself when asked for its device information."""
    device_name: str = "Pleq Test Phone"
    # pid.codes' test range: ids no Linux driver claims, so the device's HID
    # interface stays with usbhid wherever it is attached.
    device_vid: int = 0x1209
    device_pid: int = 0x0001
    device_rev: int = 0x0100
    codec_name: str = "L16PCM"
    codec_samplerate: int = 16000
    sw_version: str = "1.0.0.1"
    sip_version: str = "2.0"
    update_url: str = "http://127.0.0.1/update"
    device_gruu: str = "sip:phone@pleq.test;gr=urn:uuid:0"


class _Pending:
    """A request of the phone waiting for its acknowledgement."""

    def __init__(self, frame, now_ms):
        self.frame = frame
        self.due_ms = now_ms + FIRST_RESEND_MS
        self.expire_ms = now_ms + ENTRY_LIFETIME_MS
        self.tries = 0


def _is_client_hello(data):
    return len(data) >= 2 and data[0] == 0x16 and data[1] == 0x03


def _now_ms():
    return int(time.monotonic() * 1000)


# ---------------------------------------------------------------------------
# One accepted connection


class Connection:
    """One TCP connection from the connector, with its TLS state."""

    def __init__(self, sim, sock, number):
        self.sim = sim
        self.sock = sock
        self.number = number
        self.transport = None      # "tcp" or "tls" once set up
        self.tls = None            # TlsServer
        self.tls_version = None
        self.cipher = None
        self.peer_cert = None
        self.tls_failure = None    # why the handshake failed or was refused
        self.framing = "old"       # how the connector's frames are read
        self.out_framing = "old"   # how the phone frames its own
        self.buffer = bytearray()
        self.ready = threading.Event()
        self.closed = threading.Event()
        self.close_reason = None
        self._wlock = threading.Lock()
        self._close_request = None
        # What this connection plays, fixed when it is accepted, and when.
        self.misbehaviour = sim.misbehaviour
        self.accepted = time.monotonic()

    @property
    def mute(self):
        """Answers nothing at all: the sim is silent or the connection plays
        the phone that says nothing after the connect."""
        return self.sim.silent or self.misbehaviour == "silent-after-connect"

    def write(self, data):
        """Sends bytes; False when the connection is gone."""
        with self._wlock:
            if self.closed.is_set() or self._close_request:
                return False
            try:
                if self.tls:
                    self.tls.write(data)
                else:
                    self.sock.sendall(data)
                return True
            except (OSError, ssl.SSLError):
                return False

    def request_close(self, how="close"):
        self._close_request = how

    # -- the connection's thread

    def run(self):
        try:
            self.sock.settimeout(self.sim.io_timeout)
            if self.misbehaviour == "accept-and-close":
                self._accept_and_close()
                return
            if self._setup():
                self.ready.set()
                self.sim._connected(self)
                self._serve()
        except (OSError, ssl.SSLError) as e:
            self.close_reason = self.close_reason or "error: %s" % e
        finally:
            self._finish()

    def _setup(self):
        mode = self.sim.transport
        if mode == "tcp":
            # Connected at once; a ClientHello is refused at the first read.
            self.transport = "tcp"
            return True
        if mode == "any" and not _is_client_hello(self._peek(2)):
            self.transport = "tcp"
            return True
        self.transport = "tls"
        rejecting = self.misbehaviour == "tls13-reject-after-handshake"
        ctx = self.sim._reject_context() if rejecting else self.sim._tls_context()
        self.tls = TlsServer(self.sock, ctx)
        failure = self.tls.handshake()
        if failure:
            self.tls_failure = failure
            self.close_reason = "tls handshake failed: %s" % failure
            if rejecting:
                # The alert went out; the client's first bytes still arrive
                # and are read, so it sees the alert, not a reset.
                self.transport = "tls13-rejected"
                self.sock.shutdown(socket.SHUT_WR)
                self._drain()
            self.sim._note_tls_failure(self, failure)
            return False
        self.tls_version = self.tls.obj.version()
        self.cipher = self.tls.obj.cipher()[0]
        self.peer_cert = self.tls.obj.getpeercert()
        return True

    def _peek(self, count):
        deadline = time.monotonic() + self.sim.io_timeout
        data = b""
        while len(data) < count and time.monotonic() < deadline:
            if self._close_request or self.sim._stopping.is_set():
                break
            readable, _, _ = select.select([self.sock], [], [], 0.05)
            if readable:
                data = self.sock.recv(count, socket.MSG_PEEK)
                if not data:
                    break
                if len(data) < count:
                    time.sleep(0.005)
        return data

    def _refuse_tls(self):
        how = self.sim.tls_refusal
        with self._wlock:
            self.transport = "tls-refused"
            self.tls_failure = "refused (%s)" % how
            self.close_reason = self.tls_failure
            if how == "alert":
                # A fatal handshake_failure alert in a TLS 1.0 record.
                self.sock.sendall(bytes([0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x28]))
            elif how == "plain":
                # A phone without TLS reads the ClientHello's first bytes
                # (16 03) as an old-framed GET_DEV_INFO and describes itself.
                self.sock.sendall(self.sim._old_device_frames())
            # FIN, not a reset from unread input, so the answer is read.
            self.sock.shutdown(socket.SHUT_WR)
        self._drain()
        self.sim._note_tls_failure(self, self.tls_failure)

    def _accept_and_close(self):
        """Takes the client's first bytes, then ends the connection (FIN) and
        reads what is still on its way until the client is gone."""
        self.transport = "accepted-and-closed"
        self.close_reason = "closed after accepting"
        self._peek(1)
        self.sock.shutdown(socket.SHUT_WR)
        self._drain()

    def _drain(self):
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.sock], [], [], 0.05)
            if readable and not self.sock.recv(65536):
                return

    def _serve(self):
        first = True
        while not self.sim._stopping.is_set():
            if self._close_request:
                self._do_close(self._close_request)
                return
            readable, _, _ = select.select([self.sock], [], [], 0.02)
            if not readable:
                continue
            data = self._read()
            if data is None:
                self.close_reason = self.close_reason or "closed by peer"
                return
            if data:
                if first and self.transport == "tcp" and _is_client_hello(data):
                    self._refuse_tls()
                    return
                first = False
                self.buffer += data
                self.sim._parse(self)

    def _read(self):
        """Application bytes; b"" when nothing complete yet; None at the end."""
        raw = self.sock.recv(65536)
        if not raw:
            return None
        if not self.tls:
            return raw
        out = bytearray()
        with self._wlock:
            self.tls.inc.write(raw)
            while True:
                try:
                    chunk = self.tls.obj.read(65536)
                except ssl.SSLWantReadError:
                    break
                except ssl.SSLZeroReturnError:
                    self.close_reason = "close notify from peer"
                    return bytes(out) or None
                if not chunk:
                    break
                out += chunk
            self.tls.flush()
        return bytes(out)

    def _do_close(self, how):
        self.close_reason = "dropped (%s)" % how
        if how == "notify" and self.tls:
            with self._wlock:
                try:
                    self.tls.notify_close()
                except (OSError, ssl.SSLError):
                    pass
        if how == "reset":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def _finish(self):
        with self._wlock:
            self.closed.set()
            try:
                self.sock.close()
            except OSError:
                pass
        self.sim._disconnected(self)


# ---------------------------------------------------------------------------
# The simulator


class PhoneSim:
    """The phone. See the module text for how a test drives it."""

    def __init__(self, port=0, *, transport="tcp", pki_dir=None, cert=None, key=None,
                 client_ca=None, require_client_cert=True, tls_min="TLSv1", tls_max="TLSv1",
                 tls_refusal="alert", new_framing=True, version=2, conflict=None,
                 conv_id="", phone_mac="02:00:00:00:00:01", phone_ip="127.0.0.1",
                 phone_name="Pleq Test Phone", pair_mode=0, pair_code="123456", pair_mode_times=1,
                 verification_result=None, device=None, auto_active_ok=False,
                 keepalive="periodic", keepalive_interval=3.0, remember_conv_id=True,
                 dup_window=ENTRY_LIFETIME_MS / 1000.0, io_timeout=10.0, misbehaviour=None):
        if transport not in ("tcp", "tls", "any"):
            raise ValueError("transport must be tcp, tls or any")
        if misbehaviour not in (None,) + MISBEHAVIOURS:
            raise ValueError("misbehaviour must be None or one of %s" % ", ".join(MISBEHAVIOURS))
        if tls_refusal not in ("alert", "plain", "close"):
            raise ValueError("tls_refusal must be alert, plain or close")
        self.transport = transport
        pki_dir = pki_dir or os.environ.get("PLEQ_TEST_PKI_DIR")
        self.cert = cert or (pki_dir and os.path.join(pki_dir, "phone.crt"))
        self.key = key or (pki_dir and os.path.join(pki_dir, "phone.key"))
        self.client_ca = client_ca or (pki_dir and os.path.join(pki_dir, "ca.crt"))
        # A CA that did not issue the PC's certificate, for the phone that
        # refuses it.
        self.other_ca = pki_dir and os.path.join(pki_dir, "other_ca.crt")
        self.misbehaviour = misbehaviour
        self.require_client_cert = require_client_cert
        self.tls_min, self.tls_max = tls_min, tls_max
        self.tls_refusal = tls_refusal
        self.io_timeout = io_timeout

        # The phone's answers.
        self.new_framing = new_framing
        self.version = version
        self.conflict = conflict
        self.conv_id = conv_id
        self.remember_conv_id = remember_conv_id
        self.phone_mac, self.phone_ip, self.phone_name = phone_mac, phone_ip, phone_name
        self.pair_mode = pair_mode
        # How often the pairing-mode answer is sent, back to back (a phone
        # that resends).
        self.pair_mode_times = pair_mode_times
        self.pair_code = pair_code
        self.verification_result = verification_result
        self.device = device or DeviceInfo()
        self.auto_active_ok = auto_active_ok
        self.keepalive = keepalive
        self.keepalive_interval = keepalive_interval
        self.silent = False
        self.ack_filter = None
        self.dup_window = dup_window

        # What the connector told the phone.
        self.locked = None
        self.pc_status = None
        self.pc_version = None
        self.pc_conv_id = None
        self.codes = []

        self.errors = []
        self.connections = []
        self.observers = []
        self._log = []
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._handlers = dict(self._default_handlers())
        self._seq = 0
        self._pending = []
        self._seen = {}           # (seq, cmd) -> expiry in ms
        self._keepalive_due = None
        self._current = None
        self._stopping = threading.Event()
        self._threads = []
        self._answering = threading.local()
        self._listener = None
        self._listen_stop = None
        self._holder = None
        self._port = port
        self._ctx = None
        self.listen_again()
        self._spawn(self._ticker, "phone-sim-ticker")

    # -- life cycle

    @property
    def port(self):
        return self._port

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Closes the listener and every connection; joins the threads."""
        self._stopping.set()
        self.stop_listening()
        if self._holder:
            self._holder.close()
            self._holder = None
        for conn in list(self.connections):
            conn.request_close()
        for t in self._threads:
            t.join(timeout=WAIT)

    def stop_listening(self):
        """Closes the listening socket: new connections are refused once
        this returns. The port stays reserved for listen_again (see there)."""
        if self._listener:
            self._listen_stop.set()
            self._listener.join(timeout=WAIT)
            self._listener = None

    @staticmethod
    def _port_socket():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        return s

    def listen_again(self):
        """Listens (again) on the same port. A second socket, bound to the
        port but never listening, holds it from the first listen to close():
        while nobody listens, connections are refused and no other program
        can take the port meanwhile."""
        listener = self._port_socket()
        listener.bind(("127.0.0.1", self._port))
        if self._holder is None:
            self._holder = self._port_socket()
            self._holder.bind(listener.getsockname())
        listener.listen(8)
        listener.settimeout(0.05)
        self._port = listener.getsockname()[1]
        self._listen_stop = stop = threading.Event()
        self._listener = self._spawn(lambda: self._accept_loop(listener, stop), "phone-sim-listener")

    def drop(self, how="close", timeout=WAIT):
        """Drops the current connection: "close" (no TLS close notification),
        "notify" (close notification first) or "reset" (TCP reset)."""
        conn = self._current
        if conn:
            conn.request_close(how)
            conn.closed.wait(timeout)
        return conn

    def new_pairing(self):
        """Forgets the pairing's delivery state: numbering, pending requests,
        the duplicate filter and the keepalive."""
        with self._lock:
            self._seq = 0
            self._pending.clear()
            self._seen.clear()
            self._keepalive_due = None

    def _spawn(self, fn, name):
        t = threading.Thread(target=fn, name=name, daemon=True)
        self._threads.append(t)
        t.start()
        return t

    def _accept_loop(self, listener, stop):
        # The socket is closed here: closed from another thread it would keep
        # listening until the running accept() returns.
        with listener:
            self._serve_listener(listener, stop)

    def _serve_listener(self, listener, stop):
        while not stop.is_set() and not self._stopping.is_set():
            try:
                sock, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                conn = Connection(self, sock, len(self.connections) + 1)
                self.connections.append(conn)
            self._spawn(conn.run, "phone-sim-conn-%d" % conn.number)

    def _tls_context(self):
        if self._ctx is None:
            if not (self.cert and self.key):
                raise RuntimeError("TLS needs pki_dir or cert and key")
            self._ctx = make_context(argparse.Namespace(
                min=self.tls_min, max=self.tls_max, cert=self.cert, key=self.key,
                client_ca=self.client_ca if self.require_client_cert else None))
        return self._ctx

    def _reject_context(self):
        if not (self.cert and self.key and self.other_ca):
            raise RuntimeError("the refusing TLS 1.3 phone needs pki_dir")
        return make_context(argparse.Namespace(
            min="TLSv1.3", max="TLSv1.3", cert=self.cert, key=self.key, client_ca=self.other_ca))

    def _connected(self, conn):
        with self._cond:
            self._current = conn
            self._cond.notify_all()

    def _disconnected(self, conn):
        with self._cond:
            if conn.buffer:
                self.errors.append("conn %d: %d bytes of an unfinished frame at close"
                                   % (conn.number, len(conn.buffer)))
            self._cond.notify_all()

    def _note_tls_failure(self, conn, reason):
        with self._cond:
            self._cond.notify_all()

    # -- waiting and looking

    @property
    def conn(self):
        """The most recent connection that finished its set-up."""
        return self._current

    def mark(self):
        """A position in the record; pass it as `since` to look only later."""
        with self._lock:
            return len(self._log)

    def frames(self, cmd=None, *, since=0, direction="rx", acks=False, duplicates=False):
        """Recorded frames, oldest first. By default the connector's requests
        and old frames, without acknowledgements and duplicates."""
        with self._lock:
            return [f for f in self._log[since:] if self._matches(f, cmd, direction, acks, duplicates)]

    @staticmethod
    def _matches(f, cmd, direction, acks, duplicates):
        return ((cmd is None or f.cmd == cmd) and (direction is None or f.direction == direction)
                and (acks or not f.is_ack) and (duplicates or not f.duplicate))

    def wait_for(self, cmd=None, timeout=WAIT, *, since=0, where=None, direction="rx",
                 acks=False, duplicates=False):
        """The first matching frame at or after `since`; AssertionError after
        `timeout` seconds. `where` is an extra test on the frame."""
        def find():
            for f in self._log[since:]:
                if self._matches(f, cmd, direction, acks, duplicates) and (where is None or where(f)):
                    return f
            return None
        found = self.wait_until(find, timeout, quiet=True)
        if found is None:
            raise AssertionError("no %s within %.1f s; recorded:\n  %s" % (
                NAMES.get(cmd, cmd) if cmd is not None else "frame", timeout,
                "\n  ".join(str(f) for f in self._log[since:]) or "(nothing)"))
        return found

    def wait_count(self, cmd, count, timeout=WAIT, **kw):
        """Waits until `count` matching frames are recorded; returns them."""
        got = self.wait_until(lambda: len(self.frames(cmd, **kw)) >= count or None, timeout, quiet=True)
        if got is None:
            raise AssertionError("fewer than %d %s within %.1f s: %d" % (
                count, NAMES.get(cmd, cmd), timeout, len(self.frames(cmd, **kw))))
        return self.frames(cmd, **kw)

    def wait_until(self, predicate, timeout=WAIT, *, quiet=False):
        """Calls `predicate` under the record's lock until it gives a true
        value, which is returned; None (or AssertionError) after `timeout`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    if quiet:
                        return None
                    raise AssertionError("condition not met within %.1f s" % timeout)
                self._cond.wait(min(left, 0.05))

    def wait_connection(self, count=1, timeout=WAIT):
        """Waits until `count` connections finished their set-up."""
        return self.wait_until(
            lambda: [c for c in self.connections if c.ready.is_set()][count - 1:count] or None,
            timeout)[0]

    def wait_closed(self, conn=None, timeout=WAIT):
        conn = conn or self._current
        if conn is None or not conn.closed.wait(timeout):
            raise AssertionError("connection still open after %.1f s" % timeout)
        return conn

    def check(self):
        """AssertionError when any frame broke the wire rules."""
        with self._lock:
            if self.errors:
                raise AssertionError("phone simulator saw:\n  " + "\n  ".join(self.errors))

    # -- receiving

    def _looks_new(self, buf):
        if len(buf) < HEADER.size:
            return False
        cmd, kind, reserved, version, _, length = HEADER.unpack_from(buf)
        known = C2P_LAYOUTS if kind == FRAME_KIND_REQUEST else P2C_LAYOUTS
        return (cmd in known and kind in (FRAME_KIND_REQUEST, FRAME_KIND_ACK) and reserved == 0
                and version != 0 and (kind == FRAME_KIND_REQUEST or length == 0)
                and length <= MAX_FRAME - HEADER.size)

    def _parse(self, conn):
        while conn.buffer:
            buf = conn.buffer
            if conn.framing == "new" or (self.new_framing and self._looks_new(buf)):
                if len(buf) < HEADER.size:
                    return
                cmd, kind, reserved, version, seq, length = HEADER.unpack_from(buf)
                if kind not in (FRAME_KIND_REQUEST, FRAME_KIND_ACK) or reserved != 0:
                    self._error(conn, "header %s with kind %d reserved %d; rest of the read dropped"
                                % (buf[:HEADER.size].hex(), kind, reserved))
                    conn.buffer.clear()
                    return
                if HEADER.size + length > len(buf):
                    return
                raw = bytes(buf[:HEADER.size + length])
                del buf[:HEADER.size + length]
                conn.framing = conn.out_framing = "new"
                frame = Frame("rx", cmd, "new", raw[HEADER.size:], raw, conn.number,
                              kind=kind, version=version, seq=seq)
            else:
                if len(buf) < 2 or 2 + buf[1] > len(buf):
                    return
                raw = bytes(buf[:2 + buf[1]])
                del buf[:2 + buf[1]]
                frame = Frame("rx", raw[0], "old", raw[2:], raw, conn.number)
            self._receive(conn, frame)

    def _receive(self, conn, frame):
        with self._cond:
            self._decode(conn, frame)
            handler = None
            if frame.framing == "new" and frame.is_ack:
                self._pending = [p for p in self._pending
                                 if (p.frame.cmd, p.frame.seq) != (frame.cmd, frame.seq)]
            elif frame.framing == "new":
                self._check_request(conn, frame)
                key = (frame.seq, frame.cmd)
                now = _now_ms()
                frame.duplicate = self._seen.get(key, 0) > now
                if not frame.duplicate:
                    self._seen[key] = now + int(self.dup_window * 1000)
            self._record(frame)
            if frame.framing == "new" and not frame.is_ack:
                if not conn.mute and (self.ack_filter is None or self.ack_filter(frame)):
                    self._send_ack(conn, frame)
            if not frame.is_ack and not frame.duplicate:
                self._track(frame)
                if not conn.mute:
                    handler = self._handlers.get(frame.cmd)
        if handler:
            self._answering.conn = conn
            try:
                handler(self, frame)
            except ConnectionError:
                pass  # the connector closed the link while the phone answered
            except Exception as e:  # a test's handler must not end the connection
                self._error(conn, "handler for %s raised %r" % (frame.name, e))
            finally:
                self._answering.conn = None

    def _decode(self, conn, frame):
        if frame.framing == "new" and frame.is_ack:
            self._check_ack(conn, frame)
            return
        layout = C2P_LAYOUTS.get(frame.cmd)
        if layout is None:
            self._error(conn, "unknown command 0x%02x (%s framing)" % (frame.cmd, frame.framing))
            return
        if frame.framing == "old":
            if layout.old is None:
                self._error(conn, "%s is not an old-framing command" % frame.name)
                return
            frame.fields, problems = decode_old(layout.old, frame.payload)
            for p in problems:
                self._error(conn, "%s: %s" % (frame.name, p))
            return
        if layout.json is None:
            self._error(conn, "%s is not a new-framing command" % frame.name)
            return
        if not frame.payload:
            if layout.json:
                self._error(conn, "%s without its JSON payload" % frame.name)
            return
        if len(frame.payload) > MAX_NEW_PAYLOAD:
            self._error(conn, "%s payload of %d bytes" % (frame.name, len(frame.payload)))
        if not frame.payload.endswith(b"\0"):
            self._error(conn, "%s JSON lacks its terminating zero" % frame.name)
        try:
            frame.json_text = frame.payload.rstrip(b"\0").decode("utf-8")
            frame.json = json.loads(frame.json_text)
        except (UnicodeDecodeError, ValueError):
            self._error(conn, "%s payload is not JSON: %r" % (frame.name, frame.payload))
            return
        if not isinstance(frame.json, dict):
            self._error(conn, "%s JSON is not an object" % frame.name)
            return
        frame.fields = frame.json
        want = [k for k, _ in layout.json]
        if list(frame.json) != want:
            self._error(conn, "%s members %s, expected %s" % (frame.name, list(frame.json), want))
        for k, typ in layout.json:
            if k in frame.json and (type(frame.json[k]) is not typ):
                self._error(conn, "%s member %s is %r" % (frame.name, k, frame.json[k]))
        if frame.json_text != cjson_text(frame.json):
            self._error(conn, "%s JSON is not in the formatted layout: %r" % (frame.name, frame.json_text))

    def _check_ack(self, conn, ack):
        if ack.payload:
            self._error(conn, "acknowledgement of %s with %d payload bytes" % (ack.name, len(ack.payload)))
        for f in reversed(self._log):
            if f.direction == "tx" and f.framing == "new" and not f.is_ack \
                    and (f.cmd, f.seq) == (ack.cmd, ack.seq):
                if f.version != ack.version:
                    self._error(conn, "acknowledgement of %s seq %d has version %d, request had %d"
                                % (ack.name, ack.seq, ack.version, f.version))
                return
        self._error(conn, "acknowledgement of %s seq %d, which the phone never sent" % (ack.name, ack.seq))

    def _check_request(self, conn, frame):
        if frame.version != 2:
            self._error(conn, "%s request with version %d" % (frame.name, frame.version))
        if frame.seq == 0:
            self._error(conn, "%s request numbered 0" % frame.name)

    def _error(self, conn, text):
        with self._lock:
            self.errors.append("conn %d: %s" % (conn.number, text))

    def _record(self, frame):
        self._log.append(frame)
        self._cond.notify_all()
        for observer in list(self.observers):
            observer(frame)

    # -- sending

    def _next_seq(self):
        self._seq = (self._seq + 1) & 0xFFFFFFFF or 1
        return self._seq

    def _send_ack(self, conn, request):
        raw = HEADER.pack(request.cmd, FRAME_KIND_ACK, 0, request.version, request.seq, 0)
        if conn.write(raw):
            self._record(Frame("tx", request.cmd, "new", b"", raw, conn.number, kind=FRAME_KIND_ACK,
                               version=request.version, seq=request.seq))

    def send(self, cmd, fields=None, *, payload=None, framing=None, seq=None, version=None,
             kind=FRAME_KIND_REQUEST, track=True, conn=None, **more):
        """Sends one command and returns its Frame. The payload is `payload`
        when given, else built from `fields` (and keyword fields) with the
        command's layout for the framing: JSON holds the members given, in the
        layout's order; an old layout fills missing fields with 0 or "".
        `framing` defaults to the connection's; `seq` to the next number;
        `track` keeps a new-framing request for resending until acknowledged."""
        fields = dict(fields or {}, **more)
        with self._cond:
            conn = conn or getattr(self._answering, "conn", None) or self._current
            if conn is None or conn.closed.is_set():
                raise ConnectionError("no connection to the connector")
            framing = framing or conn.out_framing
            if payload is None:
                payload = self._encode(cmd, framing, fields)
            if framing == "old":
                raw = bytes([cmd, len(payload) & 0xFF]) + payload
                frame = Frame("tx", cmd, "old", payload, raw, conn.number, fields=fields)
            else:
                seq = self._next_seq() if seq is None else seq
                version = self.version if version is None else version
                raw = HEADER.pack(cmd, kind, 0, version, seq, len(payload)) + payload
                frame = Frame("tx", cmd, "new", payload, raw, conn.number, kind=kind,
                              version=version, seq=seq, fields=fields)
            if not conn.write(raw):
                raise ConnectionError("connection %d is gone" % conn.number)
            self._record(frame)
            if framing == "new" and kind == FRAME_KIND_REQUEST and track:
                self._pending.append(_Pending(frame, _now_ms()))
            return frame

    @staticmethod
    def _encode(cmd, framing, fields):
        layout = P2C_LAYOUTS.get(cmd)
        if layout is None:
            raise ValueError("no phone-to-PC layout for 0x%02x; give payload=" % cmd)
        if framing == "new" and not layout.new_raw:
            if layout.json is None:
                raise ValueError("%s has no JSON form; give payload=" % NAMES[cmd])
            keys = [k for k, _ in layout.json]
            ordered = {k: fields[k] for k in keys if k in fields}
            ordered.update((k, v) for k, v in fields.items() if k not in ordered)
            return encode_json(ordered) if ordered or layout.json else b""
        if layout.old is None:
            raise ValueError("%s has no old layout; give payload=" % NAMES[cmd])
        return encode_old(layout.old, fields)

    # -- the phone's commands

    def send_paired_info(self, **fields):
        """PLEQ_CMD_P2C_PAIRED_INFO with the phone's identity and `conv_id`
        (keyword fields replace members; in JSON a member set to None is left
        out). Starts the phone's keepalive."""
        values = {"phone_mac": self.phone_mac, "phone_ip": self.phone_ip,
                  "phone_name": self.phone_name, "pair_conv_id": self.conv_id}
        values.update(fields)
        frame = self.send(PLEQ_CMD_P2C_PAIRED_INFO, {k: v for k, v in values.items() if v is not None})
        self.start_keepalive()
        return frame

    def send_conflict(self, pc_ip):
        """PLEQ_CMD_P2C_PAIRED_INFO saying the phone is paired with `pc_ip`:
        the four address bytes, in either framing."""
        return self.send(PLEQ_CMD_P2C_PAIRED_INFO, payload=socket.inet_aton(pc_ip))

    def send_pairing_mode(self, mode):
        return self.send(PLEQ_CMD_P2C_PAIRING_MODE_RESULT, pair_mode=mode)

    def send_verification_result(self, result):
        return self.send(PLEQ_CMD_P2C_VERIFICATION_RESULT, pair_code_ver_result=result)

    def _old_device_frames(self):
        out = b""
        for cmd, name in OLD_DEVICE_DESCRIPTION:
            payload = encode_old(P2C_LAYOUTS[cmd].old, {name: getattr(self.device, name)})
            out += bytes([cmd, len(payload)]) + payload
        return out

    def send_dev_info(self, omit=(), **overrides):
        """The device description: one PLEQ_CMD_P2C_DEV_INFO in the new
        framing; DEV_NAME, DEV_VID, DEV_PID and DEV_REV in the old. `omit`
        leaves JSON members out."""
        info = dict(dataclasses.asdict(self.device), **overrides)
        conn = self._current
        if conn is not None and conn.out_framing == "new":
            return [self.send(PLEQ_CMD_P2C_DEV_INFO, {k: v for k, v in info.items() if k not in omit})]
        return [self.send(cmd, {name: info[name]}) for cmd, name in OLD_DEVICE_DESCRIPTION]

    def send_active_ok(self):
        return self.send(PLEQ_CMD_P2C_ACTIVE_OK)

    def send_active_failed(self):
        return self.send(PLEQ_CMD_P2C_ACTIVE_FAILED)

    def send_keepalive(self):
        return self.send(PLEQ_CMD_P2C_KEEPALIVE)

    def send_un_pair(self):
        return self._send_farewell(PLEQ_CMD_COM_UN_PAIR)

    def send_close_fd(self):
        return self._send_farewell(PLEQ_CMD_COM_CLOSE_FD)

    def send_disable(self):
        return self._send_farewell(PLEQ_CMD_P2C_PLEQ_DISABLE)

    def send_call_start(self, rtp_port, srtp_key=""):
        return self.send(PLEQ_CMD_P2C_CALL_START, rtp_port=rtp_port, strp_key=srtp_key)

    def send_call_end(self, hung_up=1, need_clean=None):
        """need_clean None leaves the member out (the old framing has none)."""
        fields = {"hung_up": hung_up}
        if need_clean is not None:
            fields["need_clean"] = need_clean
        return self.send(PLEQ_CMD_P2C_CALL_END, fields)

    def send_dtmf(self, key, type_=0):
        return self.send(PLEQ_CMD_P2C_CALL_DTMF_VALUE, dtmf_key=key, dtmf_type=type_)

    def start_keepalive(self):
        with self._lock:
            self._keepalive_due = time.monotonic() + self.keepalive_interval

    def announce(self, port, address=None, **kw):
        """The UDP address datagram to `port` on 127.0.0.1 (see announce())."""
        return announce(port, address or self.phone_ip, **kw)

    def on(self, cmd, handler):
        """Replaces the phone's answer to `cmd`: handler(sim, frame), run on
        the connection's thread after the acknowledgement; None: no answer.
        What the phone remembers of the command is kept either way."""
        self._handlers[cmd] = handler

    def _send_farewell(self, cmd):
        frame = self.send(cmd)
        self._end_pairing(keep_pending=True)
        return frame

    def _end_pairing(self, keep_pending=False):
        with self._lock:
            self._seq = 0
            self._seen.clear()
            self._keepalive_due = None
            if not keep_pending:
                self._pending.clear()

    # -- what the phone remembers, and its answers

    def _track(self, frame):
        f, cmd = frame.fields, frame.cmd
        if cmd == PLEQ_CMD_C2P_PIN_VERIFICATION:
            self.codes.append(f.get("pair_code"))
        elif cmd == PLEQ_CMD_C2P_PHONE_LOCK:
            self.locked = f.get("phone_lock")
        elif cmd == PLEQ_CMD_C2P_UPDATE_PC_STATUS:
            self.pc_status = f.get("pc_status")
        elif cmd in (PLEQ_CMD_COM_UN_PAIR, PLEQ_CMD_COM_CLOSE_FD):
            self._end_pairing()
        if "pleq_version" in f:
            self.pc_version = f["pleq_version"]
        if "pair_conv_id" in f:
            self.pc_conv_id = f["pair_conv_id"]
            if self.remember_conv_id:
                self.conv_id = self.pc_conv_id

    def _default_handlers(self):
        return {
            PLEQ_CMD_C2P_DETECT_NEW_FORMATE: PhoneSim._on_probe,
            PLEQ_CMD_C2P_GET_PAIRED_INFO: PhoneSim._on_get_paired_info,
            PLEQ_CMD_C2P_GET_PAIRING_MODE: PhoneSim._on_get_pairing_mode,
            PLEQ_CMD_C2P_PIN_VERIFICATION: PhoneSim._on_pin,
            PLEQ_CMD_C2P_GET_DEV_INFO: PhoneSim._on_get_dev_info,
            PLEQ_CMD_C2P_VERSION_INFO: PhoneSim._on_version_info,
            PLEQ_CMD_C2P_PAIR_CONV_ID: PhoneSim._on_version_info,
            PLEQ_CMD_C2P_KEEPALIVE: PhoneSim._on_keepalive,
        }

    def _on_probe(self, frame):
        if self.new_framing:
            # The connector frames new from the moment it handles this answer;
            # so does the phone from the moment it sends it.
            self._answering.conn.out_framing = "new"
            self.send(PLEQ_CMD_P2C_NOTIFY_SUPPORT_NEW_FORMATE, framing="old")

    def _on_get_paired_info(self, frame):
        if self.conflict:
            self.send_conflict(self.conflict)
        else:
            self.send_paired_info()

    def _on_get_pairing_mode(self, frame):
        if self.pair_mode is not None:
            for _ in range(self.pair_mode_times):
                self.send_pairing_mode(self.pair_mode)

    def _on_pin(self, frame):
        result = self.verification_result
        if result is None and self.pair_code is not None:
            result = 0 if frame.fields.get("pair_code") == self.pair_code else 1
        if result is not None:
            self.send_verification_result(result)

    def _on_get_dev_info(self, frame):
        if self.device is not None:
            self.send_dev_info()

    def _on_version_info(self, frame):
        # The connector's conversation id comes last in its version information.
        if self.auto_active_ok:
            self.send_active_ok()

    def _on_keepalive(self, frame):
        if self.keepalive == "reply":
            self.send_keepalive()

    # -- timers: resends, keepalive, expiry

    def _ticker(self):
        while not self._stopping.wait(0.01):
            with self._cond:
                conn = self._current
                live = conn is not None and not conn.closed.is_set()
                now = _now_ms()
                self._seen = {k: t for k, t in self._seen.items() if t > now}
                for p in list(self._pending):
                    if p.due_ms < now:
                        p.due_ms = now + RESEND_STEP_MS + RESEND_GROWTH_MS * p.tries
                        p.tries += 1
                        # Only a connection already speaking the new framing
                        # can take a new frame; on others the try is spent.
                        if live and conn.out_framing == "new" and not conn.mute \
                                and conn.write(p.frame.raw):
                            self._record(dataclasses.replace(p.frame, conn=conn.number, resend=True,
                                                             time=time.monotonic()))
                self._pending = [p for p in self._pending
                                 if p.tries < MAX_RESENDS and p.expire_ms > now]
                due = self._keepalive_due
                if due is not None and time.monotonic() >= due:
                    self._keepalive_due = due + self.keepalive_interval
                    if live and self.keepalive == "periodic" and not conn.mute:
                        try:
                            self.send_keepalive()
                        except ConnectionError:
                            pass


# ---------------------------------------------------------------------------
# The phone's RTP endpoint (call audio)
#
#     line = local_crypto_line()                     # what CALL_START carries
#     with RtpEndpoint(rate=16000, srtp_rx_line=pc_line, srtp_tx_line=line) as ep:
#         ... the connector sends RTP to 127.0.0.1:ep.port ...
#         ep.wait_packets(100)
#         ep.tone()          # (frequency, rms) of what the phone heard
#
# The endpoint answers where the RTP comes from (the connector's source port)
# with one packet of its own tone per packet received, so it keeps the
# connector's 10 ms pace. With the two crypto lines it speaks SRTP through
# libsrtp2 (python3-pylibsrtp): the PC's line unprotects what arrives, the
# phone's own protects what it sends. Every datagram is recorded as it came
# (bytes, source, arrival time), so a capture can be written for tshark.

RTP_PT_CALL = 108


def local_crypto_line(key=None):
    """A crypto line as a phone offers it: suite AES_CM_128_HMAC_SHA1_80 and
    30 random bytes of master key and salt."""
    key = os.urandom(30) if key is None else key
    return "1 AES_CM_128_HMAC_SHA1_80 inline:" + base64.b64encode(key).decode()


def crypto_line_key(line):
    """The 30 bytes of master key and salt a line carries."""
    return base64.b64decode(line.split("inline:", 1)[1].split("|", 1)[0])


@dataclasses.dataclass
class RtpReceived:
    data: bytes        # as it arrived (protected with SRTP on)
    source: tuple
    at: float
    rtp: bytes = b""   # unprotected; empty when unprotect failed
    seq: int = 0
    ts: int = 0
    ssrc: int = 0
    pt: int = 0


class RtpEndpoint:
    def __init__(self, rate=16000, tone_hz=700.0, amplitude=8000, *, srtp_rx_line=None, srtp_tx_line=None,
                 answer=True, host="127.0.0.1"):
        import pylibsrtp  # python3-pylibsrtp; only the endpoint needs it
        self.rate = rate
        self.tone_hz = tone_hz
        self.amplitude = amplitude
        self.answer = answer
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.unprotect_failures = 0
        self.sent = 0
        self.peer = None
        self._lock = threading.Lock()
        self._rx = self._tx = None
        if srtp_rx_line and srtp_tx_line:
            self._rx = pylibsrtp.Session(pylibsrtp.Policy(key=crypto_line_key(srtp_rx_line),
                                                          ssrc_type=pylibsrtp.Policy.SSRC_ANY_INBOUND))
            self._tx = pylibsrtp.Session(pylibsrtp.Policy(key=crypto_line_key(srtp_tx_line),
                                                          ssrc_type=pylibsrtp.Policy.SSRC_ANY_OUTBOUND))
        self._seq = 4000
        self._ts = 90000
        self._ssrc = 0x50484F4E
        self._sample = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="rtp-endpoint", daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=WAIT)
        self.sock.close()

    def _tone_block(self, samples):
        out = bytearray()
        for _ in range(samples):
            v = int(round(self.amplitude * math.sin(2 * math.pi * self.tone_hz * self._sample / self.rate)))
            out += struct.pack(">h", v)
            self._sample += 1
        return bytes(out)

    def packet(self, samples=None, *, seq=None, ts=None, ssrc=None, payload=None):
        """The next packet of the phone's own stream (protected with SRTP on)."""
        samples = samples or self.rate // 100
        payload = self._tone_block(samples) if payload is None else payload
        header = struct.pack(">BBHII", 0x80, RTP_PT_CALL, self._seq if seq is None else seq,
                             self._ts if ts is None else ts, self._ssrc if ssrc is None else ssrc)
        if seq is None:
            self._seq = (self._seq + 1) & 0xFFFF
            self._ts = (self._ts + samples) & 0xFFFFFFFF
        rtp = header + payload
        return self._tx.protect(rtp) if self._tx else rtp

    def send(self, data, to=None):
        self.sock.sendto(data, to or self.peer)

    def _run(self):
        while not self._stop.is_set():
            try:
                data, source = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            r = RtpReceived(data, source, time.monotonic())
            try:
                r.rtp = self._rx.unprotect(data) if self._rx else data
            except Exception:  # noqa: BLE001 - pylibsrtp raises its own error kinds
                self.unprotect_failures += 1
            if len(r.rtp) >= 12:
                _, pt, r.seq, r.ts, r.ssrc = struct.unpack(">BBHII", r.rtp[:12])
                r.pt = pt & 0x7F
            with self._lock:
                self.received.append(r)
                self.peer = source
            if self.answer and r.rtp:
                self.send(self.packet((len(r.rtp) - 12) // 2))
                self.sent += 1

    def packets(self):
        with self._lock:
            return [r for r in self.received if r.rtp]

    def wait_packets(self, count, timeout=WAIT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if len(self.packets()) >= count:
                return True
            time.sleep(0.01)
        return False

    def pcm(self, skip=0):
        """The samples heard (L16, big-endian), from packet `skip` on."""
        out = []
        for r in self.packets()[skip:]:
            body = r.rtp[12:]
            out.extend(struct.unpack(f">{len(body) // 2}h", body[:len(body) // 2 * 2]))
        return out

    def write_pcap(self, path, local_port):
        """The datagrams as they arrived, as IPv4/UDP frames to local_port."""
        with self._lock:
            got = list(self.received)
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))  # raw IP
            for r in got:
                udp = struct.pack(">HHHH", r.source[1], self.port, 8 + len(r.data), 0) + r.data
                ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                                 socket.inet_aton(r.source[0]), socket.inet_aton("127.0.0.1"))
                frame = ip + udp
                sec = int(r.at)
                f.write(struct.pack("<IIII", sec, int((r.at - sec) * 1e6), len(frame), len(frame)))
                f.write(frame)


# A stretch of this many exact zeros is a gap filled with silence, never part
# of a tone of any useful level.
SILENCE_RUN = 16


def sound_mask(samples):
    """True for each sample outside the stretches of silence that fill a gap
    (a host or a sender that fell behind on a loaded machine)."""
    keep = [True] * len(samples)
    i = 0
    while i < len(samples):
        if samples[i] != 0:
            i += 1
            continue
        j = i
        while j < len(samples) and samples[j] == 0:
            j += 1
        if j - i >= SILENCE_RUN:
            keep[i:j] = [False] * (j - i)
        i = j
    return keep


def tone_of(samples, rate):
    """(frequency by zero crossings, RMS level) of a signal, measured over
    its sound: gaps filled with silence are left out, so a late packet
    changes neither figure."""
    keep = sound_mask(samples)
    sound = [s for s, k in zip(samples, keep) if k]
    if len(sound) < 2:
        return 0.0, 0.0
    crossings = sum(1 for a, b, ka, kb in zip(samples, samples[1:], keep, keep[1:])
                    if ka and kb and (a < 0) != (b < 0))
    rms = math.sqrt(sum(s * s for s in sound) / len(sound))
    return crossings / 2 * rate / len(sound), rms


def silence_share(samples):
    """The share of a signal that is gap-filling silence."""
    keep = sound_mask(samples)
    return 1.0 - sum(keep) / len(keep) if keep else 0.0


# ---------------------------------------------------------------------------
# Command line


def main(argv=None):
    ap = argparse.ArgumentParser(description="Phone simulator for the connector.")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--transport", choices=["tcp", "tls", "any"], default="tcp")
    ap.add_argument("--pki", help="test PKI folder (make_test_pki.sh)")
    ap.add_argument("--tls-refusal", choices=["alert", "plain", "close"], default="alert")
    ap.add_argument("--old-framing", action="store_true", help="stay silent on the format probe")
    ap.add_argument("--version", type=int, default=2, help="version byte of the phone's requests")
    ap.add_argument("--conflict", help="answer the paired-information request with this PC address")
    ap.add_argument("--conv-id", default="")
    ap.add_argument("--pair-mode", type=int, default=0)
    ap.add_argument("--pair-code", default="123456")
    ap.add_argument("--pair-mode-times", type=int, default=1, help="send the pairing-mode answer this often")
    ap.add_argument("--active-ok", action="store_true", help="sign in after the version information")
    ap.add_argument("--keepalive", choices=["periodic", "reply", "off"], default="periodic")
    ap.add_argument("--announce", type=int, metavar="UDP_PORT",
                    help="send the address datagram to this port once listening")
    ap.add_argument("--announce-every", type=float, default=0, metavar="SECONDS",
                    help="with --announce: send the datagram again at this interval, as a phone on the LAN does")
    ap.add_argument("--duration", type=float, default=0, help="seconds to run (0: until interrupted)")
    ap.add_argument("--misbehaviour", choices=MISBEHAVIOURS,
                    help="play a broken or hostile phone (see the module text)")
    args = ap.parse_args(argv)

    sim = PhoneSim(args.port, transport=args.transport, pki_dir=args.pki, tls_refusal=args.tls_refusal,
                   new_framing=not args.old_framing, version=args.version, conflict=args.conflict,
                   conv_id=args.conv_id, pair_mode=args.pair_mode, pair_code=args.pair_code,
                   pair_mode_times=args.pair_mode_times, auto_active_ok=args.active_ok, keepalive=args.keepalive,
                   misbehaviour=args.misbehaviour)
    sim.observers.append(lambda f: print(f, flush=True))
    print("PORT", sim.port, flush=True)
    done = threading.Event()
    if args.announce:
        sim.announce(args.announce)
        if args.announce_every > 0:
            def keep_announcing():
                while not done.wait(args.announce_every):
                    sim.announce(args.announce)
            threading.Thread(target=keep_announcing, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    try:
        done.wait(args.duration or None)
    except KeyboardInterrupt:
        pass
    sim.close()
    for e in sim.errors:
        print("ERROR", e, flush=True)
    print("DONE", flush=True)
    return 1 if sim.errors else 0


if __name__ == "__main__":
    sys.exit(main())
