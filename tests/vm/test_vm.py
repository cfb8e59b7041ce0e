"""The device under a real Linux kernel: a small guest (Debian's kernel,
its vhci-hcd, snd-usb-audio and usbhid, busybox) boots under qemu, imports
the device served on this machine's loopback over a virtio-serial port, and
its own static program checks what the kernel made of it: the sound card and
its streams, capture and playback at real time with nothing lost, the HID
device, a clean detach, and no kernel warning about the device.

No network address is used but the two loopbacks: the guest's relay listens
on the guest's 127.0.0.1 and carries the stream over the serial port; on this
side a relay connects to the server on 127.0.0.1 when the guest first
writes."""
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

SOURCE = pathlib.Path(os.environ.get("PLEQ_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "tests" / "tools"))

import usbip_test_support as ts  # noqa: E402

RESPONDER = os.environ.get("USB_DEVICE_RESPONDER")
GUEST_DIR = pathlib.Path(os.environ.get("PLEQ_VM_DIR", SOURCE / "build" / "vm"))
QEMU = shutil.which("qemu-system-x86_64")
# A hang bound, not a speed figure: boot and checks take well under a minute
# even under software emulation; a loaded machine may need several.
BOOT_LIMIT = 600
SECONDS = 5
# The device's USB ids in every boot: from the test range no Linux driver
# claims (a real product's ids would let its own driver take the HID
# interface from usbhid).
VID, PID = 0x1209, 0x000E
IDS = f"pleq.vid={VID:04x} pleq.pid={PID:04x}"

# What vhci-hcd itself prints with any full-speed audio device, and nothing
# else at warning level or above.
ALLOWED_KERNEL_WARNINGS = [
    re.compile(r"^vhci_hcd: vhci_device speed not set$"),
    re.compile(r"^usb usb\d+: Not yet implemented$"),
    re.compile(r"^vhci_get_frame_number: \d+ callbacks suppressed$"),
    re.compile(r"^vhci_hcd: .*(unlink|seqnum max)", re.I),
]


@pytest.fixture(scope="session")
def guest():
    if not QEMU:
        pytest.fail("qemu-system-x86_64 is missing (scripts/install-deps.sh installs qemu-system-x86)")
    subprocess.run(["bash", str(SOURCE / "tests" / "vm" / "make_guest.sh"), str(GUEST_DIR)], check=True,
                   timeout=900)
    return GUEST_DIR


@pytest.fixture(scope="session")
def accel(guest, tmp_path_factory):
    """KVM where /dev/kvm exists and a guest really runs on it (a nested
    machine may offer the device and never run the guest), else software
    emulation."""
    if os.access("/dev/kvm", os.R_OK | os.W_OK):
        tmp = tmp_path_factory.mktemp("probe")
        console = tmp / "console.log"
        argv = [QEMU, "-accel", "kvm", "-cpu", "host", "-m", "256", "-display", "none", "-no-reboot",
                "-monitor", "none", "-serial", f"file:{console}", "-kernel", str(guest / "vmlinuz"),
                "-initrd", str(guest / "initramfs.cpio"),
                "-append", "console=ttyS0 panic=-1 quiet no_timer_check pleq.mode=probe"]
        with open(tmp / "qemu.log", "w") as log:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if console.exists() and "VMTEST-END" in console.read_text(errors="replace"):
            return ["-accel", "kvm", "-cpu", "host"]
        print("KVM offered but the guest did not run on it: software emulation")
    return ["-accel", "tcg"]


class HostRelay:
    """Carries the bytes of qemu's serial-port socket to a new connection to
    the USB/IP server once the guest writes first; owned threads, joined on
    close."""

    def __init__(self, unix_path, tcp_port):
        self.unix_path = unix_path
        self.tcp_port = tcp_port
        self.stop = threading.Event()
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(unix_path))
        self.server.listen(1)
        self.server.settimeout(0.2)
        self.thread = threading.Thread(target=self._run, name="vm-relay")
        self.thread.start()

    def _pump(self, a, b):
        a.settimeout(0.2)
        while not self.stop.is_set():
            try:
                data = a.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            try:
                b.sendall(data)
            except OSError:
                break
        self.stop.set()

    def _run(self):
        serial = None
        while not self.stop.is_set() and serial is None:
            try:
                serial, _ = self.server.accept()
            except socket.timeout:
                continue
        if serial is None:
            return
        serial.settimeout(0.2)
        first = b""
        while not self.stop.is_set() and not first:
            try:
                first = serial.recv(65536)
            except socket.timeout:
                continue
            if first == b"":
                serial.close()
                return
        if self.stop.is_set():
            serial.close()
            return
        tcp = socket.create_connection(("127.0.0.1", self.tcp_port))
        tcp.sendall(first)
        back = threading.Thread(target=self._pump, args=(tcp, serial), name="vm-relay-back")
        back.start()
        try:
            self._pump(serial, tcp)
        finally:
            back.join()
            tcp.close()
            serial.close()

    def close(self):
        self.stop.set()
        self.thread.join()
        self.server.close()


class Guest:
    """One boot of the guest: qemu owned by the object, killed and waited on
    every way out."""

    def __init__(self, guest_dir, accel, tmp_path, tcp_port, cmdline):
        self.console = tmp_path / "console.log"
        sock = tmp_path / "usbip.sock"
        self.relay = HostRelay(sock, tcp_port)
        argv = [QEMU, *accel, "-m", "512", "-smp", "2", "-display", "none", "-no-reboot",
                "-monitor", "none", "-serial", f"file:{self.console}",
                "-kernel", str(guest_dir / "vmlinuz"), "-initrd", str(guest_dir / "initramfs.cpio"),
                # no_timer_check: a starved emulated CPU fails the IO-APIC
                # timer's boot check, and the kernel would panic. loglevel=2:
                # vhci-hcd's error lines would land inside the guest's RESULT
                # lines on the shared console; the checks read the kernel's
                # log from dmesg instead.
                "-append", f"console=ttyS0 panic=-1 quiet loglevel=2 no_timer_check {cmdline}",
                "-chardev", f"socket,id=usbip,path={sock}",
                "-device", "virtio-serial-pci", "-device", "virtserialport,chardev=usbip,name=usbip"]
        self.qemu_log = open(tmp_path / "qemu.log", "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.qemu_log, stderr=subprocess.STDOUT)
        self.start = time.monotonic()

    def text(self):
        try:
            return self.console.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_line(self, part, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if part in self.text():
                return True
            if self.proc.poll() is not None:
                return part in self.text()
            time.sleep(0.1)
        return False

    def finish(self):
        """Waits for the guest to power off (bounded); the console text."""
        try:
            self.proc.wait(timeout=max(1, BOOT_LIMIT - (time.monotonic() - self.start)))
        except subprocess.TimeoutExpired:
            pass
        self.close()
        return self.text()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.qemu_log.close()
        self.relay.close()


def results(console):
    """The guest's RESULT lines as {step: {key: value}} (a step's last line)."""
    out = {}
    for line in console.splitlines():
        m = re.match(r"RESULT (\S+) ?(.*)", line.strip())
        if not m:
            continue
        fields = {}
        rest = m.group(2)
        if re.fullmatch(r"(\S+=\S*\s*)*", rest):
            fields = dict(kv.split("=", 1) for kv in rest.split())
        else:
            fields = {"text": rest}
        out.setdefault(m.group(1), {}).update(fields)
        out.setdefault("_bindings", {})
        if m.group(1) == "binding":
            iface, drv = rest.split(" driver=")
            out["_bindings"][iface] = drv
    return out


def kernel_lines(console, max_level=4):
    """The guest's kernel log at this level or above (dmesg -r: "<N>text")."""
    m = re.search(r"DMESG-BEGIN\n(.*?)DMESG-END", console, re.S)
    assert m, "the guest printed no kernel log"
    lines = []
    for line in m.group(1).splitlines():
        lm = re.match(r"<(\d+)>(?:\[[^\]]*\] ?)?(.*)", line.strip())
        if lm and (int(lm.group(1)) & 7) <= max_level:
            lines.append(lm.group(2))
    return lines


def device_warnings(console):
    """Kernel warnings and errors about USB, sound or HID that vhci-hcd's
    own known lines do not explain."""
    bad = []
    for line in kernel_lines(console):
        if not re.search(r"usb|vhci|snd|hid|sound|audio", line, re.I):
            continue
        if any(p.search(line) for p in ALLOWED_KERNEL_WARNINGS):
            continue
        bad.append(line)
    return bad


class Responder(ts.WatchedResponder):
    def __init__(self, rate, *extra):
        if not RESPONDER:
            pytest.fail("USB_DEVICE_RESPONDER is not set")
        super().__init__([RESPONDER, "--sample-rate", str(rate), "--name", "Pleq VM test", "--log-level", "6",
                          "--vid", f"{VID:04x}", "--pid", f"{PID:04x}", *extra])


# A stream that stopped, not a slow one: a loaded machine slows a guest under
# software emulation far below real time (measured: 99 % on a quiet machine,
# 84 % at a load of 45 on 8 cores, 44 % at a load of 17 on 8 cores).
STOPPED_PACE = 0.1


def assert_pace(step):
    """Never faster than real time, and still moving. The measured pace is
    printed."""
    print(f"measured pace {float(step['pace']):.2f} (lower bound {STOPPED_PACE}): {step}")
    assert STOPPED_PACE <= float(step["pace"]) <= 1.02, step


def boot(guest_dir, accel, tmp_path, port, rate, mode):
    g = Guest(guest_dir, accel, tmp_path, port, f"pleq.mode={mode} pleq.rate={rate} pleq.seconds={SECONDS} {IDS}")
    try:
        console = g.finish()
    finally:
        g.close()
    print(console)
    print((tmp_path / "qemu.log").read_text(errors="replace"))
    return console


@pytest.mark.parametrize("rate", [16000, 32000], ids=["16k", "32k"])
def test_the_kernel_takes_the_device_and_streams_both_ways(guest, accel, tmp_path, rate):
    responder = Responder(rate)
    try:
        console = boot(guest, accel, tmp_path, responder.port, rate, "device")
        stats = responder.stats()
    finally:
        responder.finish()
        print("\n".join(responder.log))
    assert "VMTEST-END" in console, "the guest did not finish within its limit"
    r = results(console)
    assert r["attach"].get("ok") == "1", r.get("attach")
    assert r["wait-device"]["found"] != "none"

    # snd-usb-audio takes the audio interfaces, usbhid the HID one.
    bindings = {k.split(":")[1]: v for k, v in r["_bindings"].items() if k.startswith("1-1:")}
    assert bindings == {
        "1.0": "snd-usb-audio", "1.1": "snd-usb-audio", "1.2": "snd-usb-audio", "1.3": "usbhid"}, bindings
    assert r["cards"]["text"] == "1"
    # Linux names the card after the device's product string: its name.
    assert "Pleq VM test" in r["card-name"]["text"], r["card-name"]
    assert r["streams"] == {"playback": "1", "capture": "1"}
    assert str(rate) in r["rates"]["text"]

    # The HID side: the report descriptor and feature report 0x11.
    assert r["hid"]["desc_size"] == "457"
    assert int(r["hid"]["feature_11"]) > 0
    assert (r["hid"]["vid"], r["hid"]["pid"]) == (f"{VID:04x}", f"{PID:04x}")
    # The softphone's keep-alive written through hidraw is answered with an
    # input report.
    assert r["hid-wait"]["keepalive"] == "33" and r["hid-wait"]["found"] == "1", r["hid-wait"]

    # Capture: the device's counting pattern arrives whole at real time.
    cap = r["capture"]
    assert "error" not in cap, cap
    assert int(cap["frames"]) == rate * SECONDS
    assert int(cap["xruns"]) == 0
    assert int(cap["breaks"]) <= responder.pauses("capture"), cap
    assert_pace(cap)

    # Playback: the guest's counting pattern reaches the device whole.
    play = r["playback"]
    assert "error" not in play, play
    assert int(play["xruns"]) == 0
    # A pause the server fills with silence breaks the count twice: into the
    # silence and out of it.
    assert stats["playback_breaks"] <= 2 * responder.pauses("playback"), stats
    assert stats["playback_blocks"] >= SECONDS * 100, stats
    assert_pace(play)

    # Detach removes the card and the HID device; the kernel saw nothing wrong.
    assert r["detach"]["ok"] == "1"
    assert r["after-detach"] == {"pcm": "0", "hidraw": "0"}
    assert device_warnings(console) == []


def test_a_broken_configuration_descriptor_fails_with_the_kernels_message(guest, accel, tmp_path):
    """The test can fail: one wrong byte in the configuration descriptor and
    the kernel says so, and no sound card appears."""
    responder = Responder(16000, "--corrupt-config-descriptor", "1")
    try:
        console = boot(guest, accel, tmp_path, responder.port, 16000, "device")
    finally:
        responder.finish()
    assert "VMTEST-END" in console
    r = results(console)
    assert r.get("cards", {}).get("text") != "1" or r.get("streams") != {"playback": "1", "capture": "1"}
    messages = kernel_lines(console, max_level=6)
    assert any(re.search(r"config \d+ (interface|has)|invalid descriptor|can't read configurations|"
                         r"unable to read config|couldn't find|no audio", line, re.I) for line in messages), messages


def test_a_call_through_the_real_program_crosses_the_kernels_sound_card(guest, accel, tmp_path):
    """The real program pairs with the phone simulator on this machine; the
    guest's kernel imports its device and plays a 1 kHz tone into the sound
    card while it records; the phone answers the device's activation with a
    call and sends 700 Hz back. The phone hears the guest's tone, the guest's
    card records the phone's, and the call's HID report reaches hidraw."""
    program = os.environ.get("PLEQ_CONNECTOR")
    pki = os.environ.get("PLEQ_TEST_PKI_DIR")
    if not program or not pki:
        pytest.fail("needs PLEQ_CONNECTOR and PLEQ_TEST_PKI_DIR")
    sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
    import phone_sim as ps
    import program_support as prog

    appdata = tmp_path / "appdata"
    folder = prog.data_dir(appdata)
    folder.mkdir(parents=True)
    (folder / "Pleq.ini").write_bytes(b"[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\n")
    phone_line = ps.local_crypto_line()
    holder = {}
    with ps.PhoneSim(transport="tcp", auto_active_ok=True, keepalive="reply",
                     device=ps.DeviceInfo(device_vid=VID, device_pid=PID)) as sim:
        p = prog.Program(appdata, phone_port=sim.port)
        g = None
        answer = None
        try:
            usbip_port = p.usbip_port()
            p.wait_log(r"current pair status: STATUS_PAIREDSIGNIN", timeout=60)
            seen = sim.mark()

            def answer_activation():
                try:
                    active = sim.wait_for(ps.PLEQ_CMD_C2P_DEVICE_ACTIVE, since=seen, timeout=BOOT_LIMIT)
                    holder["phone"] = ps.RtpEndpoint(rate=16000, srtp_rx_line=active.fields["srtp_key"],
                                                     srtp_tx_line=phone_line)
                    sim.send_call_start(holder["phone"].port, phone_line)
                    # The user takes the call on the phone: a telephony report.
                    sim.send(ps.PLEQ_CMD_P2C_ACCEPT_CALL)
                except Exception as e:  # the assertions below report what is missing
                    holder["error"] = e

            answer = threading.Thread(target=answer_activation, name="vm-answer")
            answer.start()
            g = Guest(guest, accel, tmp_path, usbip_port,
                      f"pleq.mode=program pleq.rate=16000 pleq.seconds={SECONDS} {IDS}")
            console = g.finish()
            answer.join()
            if "phone" in holder:
                holder["phone"].close()
                sim.send_call_end(hung_up=1)
        finally:
            if g is not None:
                g.close()
            if answer is not None and answer.is_alive():
                sim.close()
                answer.join()
            p.kill()
            print("\n".join(p.log_lines()))
    print(console)
    assert "VMTEST-END" in console
    assert "error" not in holder, holder.get("error")
    r = results(console)
    assert r["attach"].get("ok") == "1", r.get("attach")
    assert r["cards"]["text"] == "1"
    assert r["hid"]["desc_size"] == "457"
    # The phone's accept reached the kernel's HID device as a telephony report.
    assert r["hid-wait"]["found"] == "1", r["hid-wait"]
    # The phone heard the guest's 1 kHz tone.
    phone = holder["phone"]
    assert phone.unprotect_failures == 0
    # Within 3 %: a starved guest's gaps, filled or dropped on the way, shift
    # zero crossings; 1000 and 700 Hz stay far apart.
    freq, _ = ps.tone_of(phone.pcm(skip=10), 16000)
    assert abs(freq - 1000) < 30, freq
    # The guest's card recorded the phone's 700 Hz for most of the call.
    cap = r["tone-capture"]
    assert abs(float(cap["freq"]) - 700) < 21, cap
    assert int(cap["loud_ms"]) >= 1000 * SECONDS // 2, cap
    assert r["after-detach"] == {"pcm": "0", "hidraw": "0"}
    assert device_warnings(console) == []
