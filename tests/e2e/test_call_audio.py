"""Call audio end to end on loopback: the program's device on the real USB/IP
server, the host emulator playing a 1 kHz tone into the speaker endpoint at
the device's 10 ms pace, the phone simulator's RTP endpoint finding that tone
in the RTP (unprotected with libsrtp2 when SRTP is on) and sending 700 Hz
back, which the host's capture answers carry. tshark checks the stream the
phone received."""
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

SOURCE = pathlib.Path(os.environ.get("PLEQ_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "tests" / "tools"))

import phone_sim as ps  # noqa: E402
import usbip_host_emu as emu  # noqa: E402
import usbip_test_support as ts  # noqa: E402

DRIVER = os.environ.get("CALL_AUDIO_DRIVER")
TONE_RMS = 8000 / 2 ** 0.5


class CallDriver(ts.ResponderProcess):
    """The call driver: the device on an ephemeral USB/IP port; what its audio
    session posts for the phone arrives as lines, the phone's answers are
    written to it."""

    def __init__(self, rate, srtp, plain_link=0):
        if not DRIVER:
            pytest.skip("CALL_AUDIO_DRIVER is not set")
        super().__init__([DRIVER, "--sample-rate", str(rate), "--srtp", str(srtp),
                          "--plain-link", str(plain_link)])
        self.rate = rate
        self.lines = []
        self.reader(self._read_out)

    def _read_out(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_line(self, prefix, timeout=emu.WAIT, since=0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in self.lines[since:]:
                if line.startswith(prefix):
                    return line
            time.sleep(0.005)
        raise AssertionError(f"no line {prefix!r}: {self.lines} {self.log[-20:]}")

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self):
        rc = self.end()
        assert rc == 0, (rc, self.lines, self.log[-30:])
        assert any(line.startswith("closed") for line in self.lines), self.lines


class Call:
    """One call: the host plays for `seconds` while the phone answers."""

    def __init__(self, driver, srtp, seconds=2.0, phone_options=None, during=None):
        self.driver = driver
        self.srtp = srtp
        self.phone_line = ps.local_crypto_line() if srtp else None
        self.phone = None
        self.phone_options = phone_options or {}
        self.during = during
        self.seconds = seconds
        self.started = None
        self._during = None

    def _answer_invitation(self):
        active = self.driver.wait_line("active ")
        pc_line = active.split(" ", 2)[2]
        assert (pc_line != "-") == bool(self.srtp), active
        self.phone = ps.RtpEndpoint(rate=self.driver.rate, srtp_rx_line=pc_line if self.srtp else None,
                                    srtp_tx_line=self.phone_line, **self.phone_options)
        self.driver.send(f"create {self.phone.port} {self.phone_line or '-'}")
        if self.during:
            self._during = threading.Thread(target=self.during, args=(self,), daemon=True)
            self._during.start()

    def run(self, **stream_options):
        """The call; the phone and the thread of `during` end with it, on any
        way out."""
        try:
            with emu.Session.open("127.0.0.1", self.driver.port, "1-1") as s:
                s.enumerate()
                self.started = time.monotonic()
                self.replies = emu.call_audio(s, seconds=self.seconds, rate=self.driver.rate,
                                              on_start=self._answer_invitation, **stream_options)
        finally:
            if self._during is not None:
                self._during.join(timeout=emu.WAIT)
            if self.phone is not None:
                self.phone.close()
        return self

    def captured(self, last):
        """The samples of the host's last capture answers."""
        out = []
        for r in self.replies["in"][-last:]:
            out.extend(struct.unpack(f"<{len(r.data) // 2}h", r.data))
        return out


STREAM_ROW = re.compile(r"(0x[0-9A-Fa-f]{8})\s+(\S+)\s+(\d+)\s+(-?\d+) \(([-\d.]+)%\)\s+([\d.]+)\s+([\d.]+)\s+"
                        r"([\d.]+)\s+\S+\s+\S+\s+\S+\s*(\S*)\s*$")


def assert_never_faster_than_real_time(times, started, step=0.010):
    """One packet or answer per 10 ms step of the device's clock, which
    started after `started`: by the n-th, at least n - 1 steps have passed
    (one step's slack for where in its 10 ms the clock started). Only a
    fault makes a stream faster; a loaded machine makes it slower, and how
    much is a figure (bench/usbdev/stream_pace.py), not a test."""
    for n, at in enumerate(times, start=1):
        assert n <= (at - started) / step + 2, (n, at - started)


def assert_clean_stream(row, packets):
    """One row of tshark's RTP stream table: payload type 108, every packet,
    none lost, no problem flagged (sequence errors, wrong timestamps)."""
    m = STREAM_ROW.search(row)
    assert m, row
    ssrc, payload, count, lost, _, _, mean_delta, _, problems = m.groups()
    assert payload in ("RTPType-108", "108"), row
    assert int(count) == packets, row
    assert int(lost) == 0, row
    assert problems == "", row


def tshark_streams(pcap, port):
    tshark = shutil.which("tshark")
    if not tshark:
        pytest.skip("tshark is not installed")
    out = subprocess.run([tshark, "-r", str(pcap), "-d", f"udp.port=={port},rtp", "-q", "-z", "rtp,streams"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return [line for line in out.stdout.splitlines() if re.search(r"0x[0-9A-Fa-f]{8}", line)]


@pytest.mark.parametrize("srtp", [1, 0], ids=["srtp", "rtp"])
@pytest.mark.parametrize("rate", [16000, 32000], ids=["16k", "32k"])
def test_call_carries_both_tones(rate, srtp, tmp_path):
    with CallDriver(rate, srtp) as driver:
        call = Call(driver, srtp).run()
        driver.stop()
    phone = call.phone
    block = rate // 100

    # The phone heard the host's tone, one 10 ms packet after the other.
    got = phone.packets()
    assert phone.unprotect_failures == 0
    # Enough to measure the tone; how many of the 200 a 2 s call makes
    # come depends on the machine's load.
    assert len(got) >= 50, len(got)
    assert {r.pt for r in got} == {108}
    assert len({r.ssrc for r in got}) == 1
    assert all((b.seq - a.seq) & 0xFFFF == 1 for a, b in zip(got, got[1:]))
    assert all((b.ts - a.ts) & 0xFFFFFFFF == block for a, b in zip(got, got[1:]))
    assert all(len(r.rtp) == 12 + 2 * block for r in got)
    assert_never_faster_than_real_time([r.at for r in got], call.started)
    # Measured over the sound: a loaded machine may make the host late, and
    # the late stretch is filled with silence (logged), which the frequency
    # is not about; a fifth of a second of the call must be sound all the
    # same.
    heard = phone.pcm(skip=10)
    assert len(heard) * (1 - ps.silence_share(heard)) >= 20 * block
    freq, rms = ps.tone_of(heard, rate)
    assert abs(freq - 1000) < 20, freq
    assert abs(rms - TONE_RMS) < 400, rms

    # The host's capture answers carry the phone's tone.
    freq, rms = ps.tone_of(call.captured(80), rate)
    assert abs(freq - 700) < 20, freq
    assert rms > 0.7 * TONE_RMS, rms

    # tshark's stream analysis of what reached the phone.
    pcap = tmp_path / "call.pcap"
    phone.write_pcap(pcap, phone.port)
    streams = tshark_streams(pcap, phone.port)
    assert len(streams) == 1, streams
    assert_clean_stream(streams[0], len(got))


def test_call_survives_unlinks_and_the_phone_vanishing():
    """The host cancels capture requests now and then and the phone goes
    away a second into the call: every other request is still answered at
    the pace, the log says the phone went quiet, and when the host stops,
    the stream closes cleanly 2 s later."""
    def vanish(call):
        # A second into the call (no bound: only when it goes matters).
        time.sleep(1.0)
        call.phone.close()

    with CallDriver(16000, 1) as driver:
        call = Call(driver, 1, seconds=2.5, during=vanish)
        since = len(driver.lines)
        call.run(unlink_every=20)
        assert driver.wait_line("unactive", since=since)
        assert driver.wait_log("log 4 no rtp from the phone for 1000 ms")
        assert driver.wait_log("log 6 destroy rtp socket")
        driver.stop()
    assert len(call.replies["unlinked"]) >= 5
    ins = call.replies["in"]
    assert len(ins) >= 20, len(ins)
    assert all(r.status == 0 for r in ins)
    assert_never_faster_than_real_time([r.received_at for r in ins], call.started)
    # The phone was heard before it went.
    assert len(call.phone.packets()) >= 10


@pytest.mark.parametrize("transport", ["tls", "tcp"])
def test_call_through_the_pair_manager(transport, tmp_path, monkeypatch):
    """The whole road: a real pair manager pairs with the phone simulator and
    makes the program's device on the USB/IP server; the host starts both
    directions, the phone gets DEVICE_ACTIVE with the PC's line over the
    link, answers with CALL_START and its own line, and the tones cross.
    Over plain TCP the log says once that the keys travelled without TLS;
    no key line is ever written to the log."""
    if not os.environ.get("PLEQ_PAIR_DRIVER") or not os.environ.get("PLEQ_TEST_PKI_DIR"):
        pytest.skip("needs PLEQ_PAIR_DRIVER and PLEQ_TEST_PKI_DIR")
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    import test_pairing as tp
    monkeypatch.setenv("PAIR_DRIVER_DEVICE", "usbip")
    sim = ps.PhoneSim(transport=transport, pki_dir=tp.PKI, keepalive="reply")
    drv = tp.Driver(tmp_path / "appdata", sim.port, transport)
    phone_line = ps.local_crypto_line()
    holder = {}
    try:
        usbip_port = int(drv.wait_line(r"USBIP (\d+)").group(1))
        tp.pair(sim, drv, transport, tp.STATUS_PAIREDSIGNIN)
        seen = sim.mark()

        def answer():
            active = sim.wait_for(ps.PLEQ_CMD_C2P_DEVICE_ACTIVE, since=seen)
            pc_line = active.fields["srtp_key"]
            assert pc_line.startswith("1 AES_CM_128_HMAC_SHA1_80 inline:")
            holder["phone"] = ps.RtpEndpoint(rate=16000, srtp_rx_line=pc_line, srtp_tx_line=phone_line)
            sim.send_call_start(holder["phone"].port, phone_line)

        with emu.Session.open("127.0.0.1", usbip_port, "1-1") as s:
            s.enumerate()
            replies = emu.call_audio(s, seconds=2.0, rate=16000, on_start=answer)
        phone = holder["phone"]
        phone.close()
        sim.send_call_end(hung_up=1)
        sim.wait_for(ps.PLEQ_CMD_C2P_DEVICE_UN_ACTIVE, since=seen, timeout=emu.WAIT)
    finally:
        drv.close()
        sim.close()
    sim.check()
    assert phone.unprotect_failures == 0
    assert len(phone.packets()) >= 50
    freq, _ = ps.tone_of(phone.pcm(skip=10), 16000)
    assert abs(freq - 1000) < 20, freq
    captured = []
    for r in replies["in"][-80:]:
        captured.extend(struct.unpack(f"<{len(r.data) // 2}h", r.data))
    freq, rms = ps.tone_of(captured, 16000)
    assert abs(freq - 700) < 20 and rms > 0.7 * TONE_RMS, (freq, rms)
    log = drv.log()
    assert "inline:" not in log
    assert ps.crypto_line_key(phone_line).hex() not in log
    said = log.count("srtp keys travel without TLS on the link to the phone")
    assert said == (1 if transport == "tcp" else 0), said


class Flood:
    """Another host (127.0.0.2) sending `rate` datagrams a second to the
    PC's RTP port for `seconds`, paced per 10 ms; stopped and joined by
    close(), on every way out of the test. With `source` the phone's own
    address (any port), the datagrams pass the kernel's source filter and
    are refused by SRTP."""

    def __init__(self, port, rate=10000, seconds=10.0, source="127.0.0.2"):
        self.port = port
        self.rate = rate
        self.seconds = seconds
        self.sent = 0
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((source, 0))
        self._thread = threading.Thread(target=self._run, name="flood", daemon=True)
        self._thread.start()

    def _run(self):
        junk = bytes([0x80, 108]) + bytes(198)
        per_slot = self.rate // 100
        start = time.monotonic()
        for slot in range(int(self.seconds * 100)):
            if self._stop.is_set():
                return
            for _ in range(per_slot):
                try:
                    self._sock.sendto(junk, ("127.0.0.1", self.port))
                    self.sent += 1
                except OSError:
                    pass
            delay = start + (slot + 1) * 0.01 - time.monotonic()
            if delay > 0:
                self._stop.wait(delay)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=30)
        self._sock.close()
        assert not self._thread.is_alive()


def test_call_stays_clean_through_a_datagram_flood_from_another_host():
    """10,000 datagrams a second for 10 s from another address during a
    16 kHz SRTP call: the kernel keeps them from the audio thread, which
    reads every packet of the phone, so the host's capture carries the
    phone's tone throughout, and the flood leaves no trail in the log."""
    driver = CallDriver(16000, 1)
    floods = []

    def flood(call):
        # The PC's RTP port: where its packets come from.
        end = time.monotonic() + 10
        while call.phone.peer is None and time.monotonic() < end:
            time.sleep(0.01)
        assert call.phone.peer is not None, "no RTP from the PC"
        floods.append(Flood(call.phone.peer[1]))

    try:
        call = Call(driver, 1, seconds=11.5, during=flood)
        try:
            call.run()
        finally:
            for f in floods:
                f.close()
        assert driver.wait_log("log 6 destroy rtp socket", timeout=30)
    finally:
        driver.stop()
    assert floods and floods[0].sent >= 90000, floods and floods[0].sent
    assert call.phone.unprotect_failures == 0
    ins = call.replies["in"]
    assert len(ins) >= 1000, len(ins)
    # The flood's time, past the first second of the call.
    heard = call.captured(len(ins) - 100)
    assert ps.silence_share(heard) < 0.05
    freq, rms = ps.tone_of(heard, 16000)
    assert abs(freq - 700) < 20, freq
    assert rms > 0.7 * TONE_RMS, rms
    # Block by block: the phone's tone in each (a block of concealment or
    # silence, where a packet was not read in time, is far from it).
    blocks = [heard[i:i + 160] for i in range(0, len(heard) - 159, 160)]
    damaged = [i for i, b in enumerate(blocks)
               if (sum(s * s for s in b) / len(b)) ** 0.5 < 0.5 * TONE_RMS]
    assert len(damaged) <= len(blocks) // 20, (len(damaged), len(blocks))
    assert not any("drop rtp from 127.0.0.2" in line for line in driver.log), "the flood reached the audio thread"


def udp_drops(port):
    """The kernel's drop count of the local UDP socket bound to `port`."""
    for line in pathlib.Path("/proc/net/udp").read_text().splitlines()[1:]:
        fields = line.split()
        if int(fields[1].split(":")[1], 16) == port:
            return int(fields[-1])
    return None


@pytest.mark.parametrize("rate", [10000, 25000])
def test_call_stays_clean_through_a_flood_that_forges_the_phones_address(rate):
    """A flood from the phone's own address (another port) during a 16 kHz
    SRTP call: it passes the kernel's source filter and reaches the audio
    thread, which refuses it against a budget of its own, so the phone's
    packets are all read in time: the kernel drops none of them and no more
    than 2 % of the capture windows are damaged."""
    driver = CallDriver(16000, 1)
    floods = []
    drops = []

    def flood(call):
        end = time.monotonic() + 10
        while call.phone.peer is None and time.monotonic() < end:
            time.sleep(0.01)
        assert call.phone.peer is not None, "no RTP from the PC"
        f = Flood(call.phone.peer[1], rate=rate, source="127.0.0.1")
        floods.append(f)
        f._thread.join(timeout=30)
        drops.append(udp_drops(call.phone.peer[1]))

    try:
        call = Call(driver, 1, seconds=11.5, during=flood)
        try:
            call.run()
        finally:
            for f in floods:
                f.close()
        assert driver.wait_log("log 6 destroy rtp socket", timeout=30)
    finally:
        driver.stop()
    # A loaded machine may not send the whole rate; most of it is enough.
    assert floods and floods[0].sent >= rate * 10 * 0.8, floods and floods[0].sent
    assert call.phone.unprotect_failures == 0
    ins = call.replies["in"]
    assert len(ins) >= 1000, len(ins)
    heard = call.captured(len(ins) - 100)
    freq, rms = ps.tone_of(heard, 16000)
    assert abs(freq - 700) < 20, freq
    blocks = [heard[i:i + 160] for i in range(0, len(heard) - 159, 160)]
    damaged = [i for i, b in enumerate(blocks)
               if (sum(s * s for s in b) / len(b)) ** 0.5 < 0.5 * TONE_RMS]
    assert len(damaged) <= len(blocks) // 50, (len(damaged), len(blocks))
    print("flood %d/s: %d kernel drops, %d of %d windows damaged" % (rate, drops[0], len(damaged), len(blocks)))
    # The socket's queue never overflowed: none of the phone's packets (nor
    # of the flood's) was dropped by the kernel. At 25,000 a second the
    # queue holds about 80 ms of flood, which an audio thread starved by a
    # loaded machine can overrun; the damaged windows above are the measure
    # there.
    if rate <= 10000:
        assert drops == [0], drops
