"""The desktop user's side of a run, started by the session agent: the phone
simulator on the guest's loopback and the installed program paired with it
over TCP, as a user starts it from the desktop. Writes one JSON line per
event to OUT/events; ends the program with SIGTERM once the runner creates
OUT/stop.
  session_call.py MODE OUT
MODE "call": after the attach, also the default devices' timing and a call
whose tones cross the sound server both ways; any other MODE only runs the
program until told to stop."""
import array
import json
import math
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, "/mnt/share/tools")
import phone_sim as ps  # noqa: E402

mode, out = sys.argv[1], pathlib.Path(sys.argv[2])
out.mkdir(parents=True, exist_ok=True)
events = open(out / "events", "a", buffering=1)
RATE = 48000
CALL_SECONDS = 8
CALL_LIMIT = 240


def event(name, **kw):
    events.write(json.dumps({"event": name, "t": time.monotonic(), **kw}) + "\n")


def log_lines(path):
    try:
        return path.read_bytes().decode("utf-8", errors="replace").split("\r\n")
    except FileNotFoundError:
        return []


def wait_log(path, rx, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for line in log_lines(path):
            m = re.search(rx, line)
            if m:
                return m
        time.sleep(0.1)
    return None


def pactl(*args):
    r = subprocess.run(["pactl", *args], capture_output=True, text=True, timeout=30)
    return r.stdout.strip()


def device_nodes():
    """The device's sink and source: the sound server names a USB card's
    nodes after its bus, the built-in card's after PCI."""
    sinks = [line.split("\t")[1] for line in pactl("list", "short", "sinks").splitlines() if "\t" in line]
    sources = [line.split("\t")[1] for line in pactl("list", "short", "sources").splitlines() if "\t" in line]
    sink = next((s for s in sinks if ".usb-" in s), None)
    source = next((s for s in sources if ".usb-" in s and not s.endswith(".monitor")), None)
    return sink, source


def watch_defaults(card_t):
    """How long after the sound server had the device's sink and source they
    became the defaults, and how long after the card appeared (bounded at
    30 s). The server's own probe of a new card is slow in an emulated guest
    on a busy machine; the program can only act once the server has them."""
    end = card_t + 30
    seen = {}
    nodes_t = None
    while time.monotonic() < end:
        sink, source = device_nodes()
        if sink and source and nodes_t is None:
            nodes_t = time.monotonic()
        seen = {"sink": sink, "source": source, "default_sink": pactl("get-default-sink"),
                "default_source": pactl("get-default-source"), "all_sinks": pactl("list", "short", "sinks")}
        if sink and source and seen["default_sink"] == sink and seen["default_source"] == source:
            now = time.monotonic()
            return {"seconds": round(now - nodes_t, 2), "seconds_after_card": round(now - card_t, 2),
                    "nodes_after_card": round(nodes_t - card_t, 2), **seen}
        time.sleep(0.1)
    return {"seconds": None, "nodes_after_card": None if nodes_t is None else round(nodes_t - card_t, 2), **seen}


def wait_device_idle(sim, limit=60):
    """Seconds until every activation the device sent the phone has been
    withdrawn (None if one still stands after limit seconds)."""
    start = time.monotonic()
    wanted = (ps.PLEQ_CMD_C2P_DEVICE_ACTIVE, ps.PLEQ_CMD_C2P_DEVICE_UN_ACTIVE)
    while time.monotonic() < start + limit:
        last = [f.cmd for f in sim.frames() if f.cmd in wanted][-1:]
        if last != [ps.PLEQ_CMD_C2P_DEVICE_ACTIVE]:
            return round(time.monotonic() - start, 2)
        time.sleep(0.1)
    return None


def tone(freq, seconds, amplitude=8000):
    return array.array("h", (int(amplitude * math.sin(2 * math.pi * freq * i / RATE))
                             for i in range(int(seconds * RATE)))).tobytes()


def call(sim, sink, source):
    """The softphone's part through the sound server: a 1 kHz tone into the
    device's sink while its source is recorded; the phone answers the
    device's activation with a call and sends 700 Hz back. Both go on until
    the recording holds CALL_SECONDS of the call: the emulated guest may run
    the sound server and the device slower than real time, and the tone's
    length in samples, not the guest's seconds, is what both sides get."""
    phone_line = ps.local_crypto_line()
    holder = {}
    # The sound server opens and closes the device's streams while it looks
    # at a new card, and the device's first stream tells the phone it is
    # active; the device says so again only after it has told the phone it
    # is idle (two seconds after the last of those streams). A call begun
    # before that finds the device still active: its streams would bring no
    # activation to answer. So the call waits for the device to be idle, and
    # answers the activation that its own streams make.
    idle_wait = wait_device_idle(sim)
    seen = sim.mark()

    def answer():
        try:
            active = sim.wait_for(ps.PLEQ_CMD_C2P_DEVICE_ACTIVE, since=seen, timeout=120)
            holder["phone"] = ps.RtpEndpoint(rate=16000, srtp_rx_line=active.fields["srtp_key"],
                                             srtp_tx_line=phone_line)
            sim.send_call_start(holder["phone"].port, phone_line)
            sim.send(ps.PLEQ_CMD_P2C_ACCEPT_CALL)
            holder["accepted"] = time.monotonic()
        except Exception as e:  # noqa: BLE001 - reported as the call's result
            holder["error"] = repr(e)

    # 100 ms are 100 whole periods, so the pieces follow one another without
    # a seam; made before anything starts, as the slow guest makes it slowly.
    piece = tone(1000, 0.1)
    chunks = []  # (guest time, bytes) as parec gave them
    done = threading.Event()

    def read(pipe):
        while True:
            b = pipe.read1(65536)
            if not b:
                return
            chunks.append((time.monotonic(), b))

    def play(pipe):
        try:
            while not done.is_set():
                pipe.write(piece)
        except (BrokenPipeError, ValueError):
            pass
        finally:
            try:
                pipe.close()
            except BrokenPipeError:
                pass

    def recorded_in_call():
        at = holder.get("accepted")
        return 0 if at is None else sum(len(b) for t_, b in list(chunks) if t_ >= at)

    t = threading.Thread(target=answer, name="answer")
    t.start()
    start = time.monotonic()
    snapshot = ""
    # A short fragment: what the server holds back when the recording is
    # stopped is lost. Its output is read all along: a pipe left unread
    # holds 64 KiB, half a second, and then the recording stops.
    rec = subprocess.Popen(["parec", f"--device={source}", "--raw", "--format=s16le", "--channels=1",
                            f"--rate={RATE}", "--latency-msec=50"], stdout=subprocess.PIPE)
    play_proc = None
    workers = [threading.Thread(target=read, args=(rec.stdout,), name="parec")]
    workers[0].start()
    try:
        play_proc = subprocess.Popen(["pacat", f"--device={sink}", "--raw", "--format=s16le", "--channels=1",
                                      f"--rate={RATE}"], stdin=subprocess.PIPE)
        workers.append(threading.Thread(target=play, args=(play_proc.stdin,), name="pacat"))
        workers[1].start()
        # A hang bound, not a speed figure.
        while time.monotonic() < start + CALL_LIMIT and "error" not in holder:
            if recorded_in_call() >= CALL_SECONDS * RATE * 2:
                break
            if not snapshot and holder.get("accepted") and time.monotonic() > holder["accepted"] + 3:
                snapshot = pactl("list", "short", "sources") + "\n" + pactl("list", "short", "source-outputs")
            time.sleep(0.2)
    finally:
        stopped = time.monotonic()
        done.set()
        for p in (q for q in (play_proc, rec) if q is not None):
            if p is play_proc:
                try:
                    p.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
            else:
                p.send_signal(signal.SIGINT)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for w in workers:
            w.join()
        t.join()
    recorded = b"".join(b for _, b in chunks)
    result = {"error": holder.get("error"), "idle_wait": idle_wait}
    phone = holder.get("phone")
    if phone is not None:
        freq, _ = ps.tone_of(phone.pcm(skip=10), 16000)
        result.update(phone_freq=round(freq, 1), phone_unprotect_failures=phone.unprotect_failures)
        phone.close()
        sim.send_call_end(hung_up=1)
    samples = array.array("h")
    samples.frombytes(recorded[:len(recorded) // 2 * 2])
    # The phone's tone is loud; before the call the device records silence.
    step = RATE // 100
    loud = []
    for i in range(0, len(samples) - step + 1, step):
        window = samples[i:i + step]
        if math.sqrt(sum(x * x for x in window) / step) > 1000:
            loud.extend(window)
    freq, rms = ps.tone_of(loud, RATE)
    result.update(recorded_freq=round(freq, 1), recorded_rms=round(rms), recorded_loud_ms=len(loud) * 1000 // RATE,
                  recorded_ms=len(samples) * 1000 // RATE, recorded_in_call_ms=recorded_in_call() * 500 // RATE,
                  call_seconds=round(stopped - holder.get("accepted", start), 1),
                  sources_in_call=snapshot)
    return result


def main():
    appdata = out / "appdata"
    folder = appdata / "Corvane" / "Corvane Pleq Connector"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "Pleq.ini").write_bytes(b"[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\n")
    log = folder / "Pleq.log"
    with ps.PhoneSim(transport="tcp", auto_active_ok=True, keepalive="reply") as sim:
        env = dict(os.environ, APPDATA=str(appdata), QT_QPA_PLATFORM="offscreen", PLEQ_FAKE_BOXES="1",
                   PLEQ_PHONE_PORT=str(sim.port))
        with open(out / "program.out", "wb") as o:
            program = subprocess.Popen(["pleq-connector"], env=env, stdin=subprocess.DEVNULL, stdout=o,
                                       stderr=subprocess.STDOUT)
        event("started", pid=program.pid, log=str(log))
        try:
            if mode == "call":
                if wait_log(log, r"attached at port \d+", 240):
                    card_t = None
                    end = time.monotonic() + 60
                    while time.monotonic() < end and card_t is None:
                        if "vhci_hcd" in pathlib.Path("/proc/asound/cards").read_text():
                            card_t = time.monotonic()
                        time.sleep(0.05)
                    if card_t is None:
                        event("defaults", error="no card on vhci_hcd within 60 s")
                    else:
                        d = watch_defaults(card_t)
                        event("defaults", **d)
                        if d["sink"] and d["source"]:
                            event("call", **call(sim, d["sink"], d["source"]))
            stop = out / "stop"
            end = time.monotonic() + 900
            while not stop.exists() and time.monotonic() < end and program.poll() is None:
                time.sleep(0.1)
        finally:
            if program.poll() is None:
                program.send_signal(signal.SIGTERM)
            try:
                rc = program.wait(timeout=60)
            except subprocess.TimeoutExpired:
                program.kill()
                rc = program.wait()
            event("exited", rc=rc)


main()
