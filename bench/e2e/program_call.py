"""The real pleq-connector in a call, for the bench scripts: paired with the
phone simulator, its device imported by the USB/IP host emulator, a call
started by the phone when the host turns both streaming interfaces on, a
tone each way. Also what /proc says about the program's threads."""
import gc
import math
import os
import pathlib
import shutil
import stat
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "tools"))

TICKS = os.sysconf("SC_CLK_TCK")
PLAYBACK_HZ = 1000.0  # the host's tone
CAPTURE_HZ = 700.0    # the phone's tone
AMPLITUDE = 8000


def isolate():
    """Runs this script again in a network namespace of its own (loopback
    only), where it has the program's instance name and ports to itself:
    another instance on the machine would make the program leave at once.
    Needs root; without it the script goes on where it is."""
    if os.environ.get("PLEQ_BENCH_ISOLATED") or os.geteuid() != 0 or not shutil.which("unshare"):
        return
    os.environ["PLEQ_BENCH_ISOLATED"] = "1"
    script = "ip link set lo up && exec \"$@\""
    os.execvp("unshare", ["unshare", "-n", "sh", "-c", script, "sh", sys.executable, *sys.argv])


def use_program(build, normal_priority=True, without_realtime=False):
    """Points the test support at the build's program. With normal_priority
    the program is started through `chrt -o 0`, so a bench running at
    SCHED_FIFO does not hand its own priority down; without_realtime also
    takes away its right to ask for real-time (for a comparison)."""
    program = pathlib.Path(build).resolve() / "app" / "pleq-connector"
    if normal_priority or without_realtime:
        wrapper = pathlib.Path(tempfile.mkdtemp(prefix="pleq-bench-")) / "pleq-connector"
        drop = "setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice " if without_realtime else ""
        wrapper.write_text(f'#!/bin/sh\nexec {drop}chrt -o 0 "{program}" "$@"\n')
        wrapper.chmod(stat.S_IRWXU)
        program = wrapper
    os.environ["PLEQ_CONNECTOR"] = str(program)
    # The test support reads the variable once, at its import: a bench that
    # compares builds in one run points it at each in turn.
    import program_support
    program_support.PROGRAM = str(program)


def threads(pid):
    """{tid: (name, context switches, cpu seconds)} of a process."""
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            status = (task / "status").read_text()
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        name = switches = 0
        for line in status.splitlines():
            if line.startswith("Name:"):
                name = line.split(None, 1)[1]
            elif line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                switches += int(line.split()[1])
        # The scheduler's own run time, in nanoseconds, where the kernel
        # keeps it: utime and stime are sampled at the kernel's tick, and a
        # thread that wakes in step with that tick is charged whole ticks
        # for microseconds of work (or none), so short runs of the audio
        # path's threads swing by a factor of five from one run to the next.
        try:
            cpu = int((task / "schedstat").read_text().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            cpu = (int(fields[11]) + int(fields[12])) / TICKS
        out[task.name] = (name, switches, cpu)
    return out


def wakeups(pid, seconds):
    """(wake-ups per second of the whole process, share of a core, per
    thread name: wake-ups per second, per thread name: share of a core)
    over a window."""
    before, start = threads(pid), time.monotonic()
    time.sleep(seconds)
    after, elapsed = threads(pid), time.monotonic() - start
    per_name = {}
    cpu_name = {}
    total = cpu = 0.0
    for tid, (name, sw, c) in after.items():
        _, sw0, c0 = before.get(tid, (name, 0, 0.0))
        total += sw - sw0
        cpu += c - c0
        per_name[name] = per_name.get(name, 0.0) + (sw - sw0) / elapsed
        cpu_name[name] = cpu_name.get(name, 0.0) + (c - c0) / elapsed
    return total / elapsed, cpu / elapsed, per_name, cpu_name


class PairedProgram:
    """The program paired with the phone simulator (plain TCP) at rate."""

    def __init__(self, tmp, rate):
        import program_support as prog
        import phone_sim as ps
        self.ps = ps
        folder = prog.data_dir(tmp)
        folder.mkdir(parents=True)
        (folder / "Pleq.ini").write_bytes(b"[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\n")
        self.rate = rate
        self.sim = ps.PhoneSim(transport="tcp", auto_active_ok=True, keepalive="reply",
                               device=ps.DeviceInfo(codec_samplerate=rate))
        self.program = prog.Program(tmp, phone_port=self.sim.port)
        self.program.wait_log(r"current pair status: STATUS_PAIREDSIGNIN", timeout=30)
        self.usbip_port = self.program.usbip_port()
        self.phone = None

    @property
    def pid(self):
        return self.program.proc.pid

    def answer_call(self, since):
        """Answers the device's DEVICE_ACTIVE with CALL_START and a phone
        RTP endpoint (SRTP with both lines)."""
        active = self.sim.wait_for(self.ps.PLEQ_CMD_C2P_DEVICE_ACTIVE, since=since, timeout=10)
        pc_line = active.fields["srtp_key"]
        phone_line = self.ps.local_crypto_line()
        self.phone = self.ps.RtpEndpoint(rate=self.rate, tone_hz=CAPTURE_HZ, srtp_rx_line=pc_line,
                                         srtp_tx_line=phone_line)
        self.sim.send_call_start(self.phone.port, phone_line)

    def close(self):
        if self.phone:
            self.phone.close()
        try:
            self.program.end("exit")
        finally:
            self.program.kill()
            self.sim.close()


def call(paired, seconds, during=None, shapes=None):
    """A call of `seconds` through the host emulator; the replies of both
    ways. during(paired) runs on a thread of its own once the call is on.
    shapes: the host's request shapes (usbip_host_emu.call_audio)."""
    import usbip_host_emu as emu
    seen = paired.sim.mark()

    def on_start():
        paired.answer_call(seen)
        if during:
            threading.Thread(target=during, args=(paired,), daemon=True).start()

    # The peers stand in for the kernel's USB/IP client, a sound server and a
    # phone, none of which stops for a garbage collection. Here a full
    # collection walks every reply and packet kept so far with all peer
    # threads held (one interpreter lock): the phone's RTP comes late, and
    # the program's playout conceals the gap as it should.
    gc.collect()
    gc.disable()
    try:
        with emu.Session.open("127.0.0.1", paired.usbip_port, "1-1") as s:
            s.enumerate()
            return emu.call_audio(s, seconds=seconds, rate=paired.rate, tone_hz=PLAYBACK_HZ, amplitude=AMPLITUDE,
                                  on_start=on_start, shapes=shapes)
    finally:
        gc.enable()


def longest_gap_ms(times):
    times = sorted(times)
    return max((b - a for a, b in zip(times, times[1:])), default=0.0) * 1000


def tone_runs(samples, rate, hz, settle=0.5):
    """(longest unbroken stretch in seconds, number of breaks) of a tone. A
    sinusoid obeys x[n] = 2 cos(w) x[n-1] - x[n-2] and keeps
    x[n]^2 + x[n-1]^2 - 2 cos(w) x[n] x[n-1] = (A sin w)^2; a sample off
    the first by more than a twentieth of the amplitude (a jump, a cut) or
    the second by more than a fifth (a gap of silence, concealment) breaks
    it. The first and the last `settle` seconds (the stream starting and
    ending) are left out."""
    c = 2 * math.cos(2 * math.pi * hz / rate)
    energy = (AMPLITUDE * math.sin(2 * math.pi * hz / rate)) ** 2
    start = int(settle * rate)
    limit = AMPLITUDE / 20
    longest = run = breaks = 0
    broken = False
    for n in range(max(start, 2), len(samples) - start):
        a, b, x = samples[n - 2], samples[n - 1], samples[n]
        whole = abs(x * x + b * b - c * x * b - energy) < 0.2 * energy
        if abs(x - (c * b - a)) > limit or not whole:
            if not broken:
                breaks += 1
            broken = True
            run = 0
        else:
            broken = False
            run += 1
            longest = max(longest, run)
    return longest / rate, breaks
