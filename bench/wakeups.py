#!/usr/bin/python3
"""Wake-ups per second and CPU of the real program: the sum of the context
switches of all its threads (from /proc/<pid>/task/*/status) and its CPU
time (the scheduler's run time) over a window, with the busiest threads by name. Four states: paired
and idle; paired with the device imported by the USB/IP host emulator and
not streaming; the same with one interrupt request kept pending, as a host
whose HID driver is open does; streaming both ways with SRTP, the host
keeping Linux's request shapes (one-packet capture requests, a dozen in
flight; six-packet playback; the interrupt request pending).

Given several builds (a build before a change and one after), each is
measured --runs times in a random order and the medians are printed side
by side. With --floor, bench/floor_call_io of that build is measured as
often, in the same random order: the system calls and bytes of the audio
thread's steps in the streaming state and nothing else, against peers
that behave as the phone simulator and the host emulator do. It shows
what this machine charges for that socket work alone at the time, since
its speed drifts by up to a factor of two from one minute to the next.

    /usr/bin/python3 bench/wakeups.py BUILD_DIR [BUILD_DIR ...] [--seconds 10] [--rate 32000]
        [--runs 3] [--floor BUILD_DIR]
"""
import argparse
import pathlib
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "e2e"))
import program_call as pc  # noqa: E402

STATES = ("paired, idle", "imported, idle", "imported, interrupt pending", "streaming, Linux shapes")


def measure(pid, seconds):
    total, cpu, per_name, cpu_name = pc.wakeups(pid, seconds)
    return {"wakeups": total, "cpu": cpu, "threads": per_name, "thread_cpu": cpu_name}


def imported(paired, seconds, interrupt_pending):
    import usbip_host_emu as emu
    with emu.Session.open("127.0.0.1", paired.usbip_port, "1-1") as s:
        s.enumerate()
        s.set_configuration(1)
        stop = threading.Event()
        keeper = None
        if interrupt_pending:
            # One interrupt-IN request always in flight, replaced as soon as
            # it is answered.
            def keep():
                s.submit(3, emu.DIR_IN, 64)
                while not stop.is_set():
                    try:
                        s.receive(timeout=0.5)
                    except Exception:  # noqa: BLE001 - a timeout of the emulator's own kind
                        continue
                    if not stop.is_set():
                        s.submit(3, emu.DIR_IN, 64)
            keeper = threading.Thread(target=keep, daemon=True)
            keeper.start()
        time.sleep(1)
        m = measure(paired.pid, seconds)
        stop.set()
        if keeper:
            keeper.join(timeout=5)
        return m


def one_run(build, seconds, rate):
    import usbip_host_emu as emu
    pc.use_program(build)
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        paired = pc.PairedProgram(pathlib.Path(tmp) / "data", rate)
        try:
            time.sleep(1)
            out[STATES[0]] = measure(paired.pid, seconds)
            out[STATES[1]] = imported(paired, seconds, False)
            out[STATES[2]] = imported(paired, seconds, True)

            window = []

            def during(p):
                time.sleep(2)
                window.append(time.monotonic())
                out[STATES[3]] = measure(p.pid, seconds)
                window.append(time.monotonic())
            replies = pc.call(paired, seconds + 4, during=during, shapes=emu.LINUX_CALL_SHAPES)
            if len(window) == 2 and STATES[3] in out:
                # Whether the stream kept its pace in the window: a loaded
                # machine that starves the host makes fewer wake-ups too.
                got = sum(r.number_of_packets for r in replies["in"] if window[0] <= r.received_at <= window[1])
                out[STATES[3]]["pace"] = got / (window[1] - window[0])
        finally:
            paired.close()
    return out


FLOOR = "floor"
# What the floor's peers send per 10 ms: the phone's datagram, and the
# host's requests one send each as the host emulator sends them with Linux's
# shapes: ten one-packet capture requests, and six-packet playback requests
# with their data, two in two steps of three and one in the third.
FLOOR_RTP_BYTES = 662
FLOOR_CAPTURE_REQUEST_BYTES = 48
FLOOR_PLAYBACK_REQUEST_BYTES = 48 + 6 * 64 + 6 * 16


def floor_run(build, seconds):
    """The floor program's wake-ups and CPU over a window of the given
    length, its peers' counts checked against its own."""
    listener = socket.create_server(("127.0.0.1", 0))
    phone = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    phone.bind(("127.0.0.1", 0))
    stop = threading.Event()
    got = {"udp": 0, "tcp": 0, "udp_sent": 0, "tcp_sent": 0}
    workers = []
    host = None
    program = pathlib.Path(build).resolve() / "bench" / "floor_call_io"
    proc = subprocess.Popen(["chrt", "-o", "0", str(program), str(listener.getsockname()[1]),
                             str(phone.getsockname()[1]), str(seconds + 3)],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "udp":
            raise RuntimeError(f"floor_call_io did not start: {line}")
        floor_udp = ("127.0.0.1", int(line[1]))
        listener.settimeout(10)
        host, _ = listener.accept()
        host.settimeout(0.5)
        phone.settimeout(0.5)

        def paced(send):
            due = time.monotonic()
            while not stop.is_set():
                due += 0.01
                time.sleep(max(0.0, due - time.monotonic()))
                send()

        def send_rtp():
            phone.sendto(bytes(FLOOR_RTP_BYTES), floor_udp)
            got["udp_sent"] += 1

        host.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        step = [0]

        def send_requests():
            sizes = [FLOOR_CAPTURE_REQUEST_BYTES] * 10 + [FLOOR_PLAYBACK_REQUEST_BYTES] * (1 if step[0] % 3 == 2 else 2)
            step[0] += 1
            try:
                for size in sizes:
                    host.sendall(bytes(size))
                    got["tcp_sent"] += size
            except OSError:
                stop.set()

        def read(sock, key):
            while not stop.is_set():
                try:
                    data = sock.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not data and key == "tcp":
                    return
                got[key] += 1 if key == "udp" else len(data)

        workers = [threading.Thread(target=paced, args=(send_rtp,), daemon=True),
                   threading.Thread(target=paced, args=(send_requests,), daemon=True),
                   threading.Thread(target=read, args=(phone, "udp"), daemon=True),
                   threading.Thread(target=read, args=(host, "tcp"), daemon=True)]
        for w in workers:
            w.start()
        time.sleep(1)
        m = measure(proc.pid, seconds)
        out, _ = proc.communicate(timeout=30)
    finally:
        stop.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for w in workers:
            w.join(timeout=5)
        if host is not None:
            host.close()
        listener.close()
        phone.close()
    counts = dict(zip(out.split()[0::2], (int(v) for v in out.split()[1::2])))
    steps = counts.get("steps", 0)
    # Its output checked: each step's datagram and answers reached the
    # peers, and what the peers sent reached it.
    if (steps < 90 * (seconds + 3) or got["udp"] < 0.95 * counts.get("udp_sent", 0)
            or got["tcp"] < 0.95 * counts.get("tcp_sent", 0) or counts.get("udp_received", 0) < 0.9 * got["udp_sent"]
            or counts.get("tcp_received", 0) < 0.9 * got["tcp_sent"]):
        raise RuntimeError(f"floor_call_io's traffic did not add up: {counts} against its peers' {got}")
    return {STATES[3]: m}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", type=pathlib.Path, nargs="+")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rate", type=int, default=32000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--floor", type=pathlib.Path, help="a build whose bench/floor_call_io to measure too")
    args = ap.parse_args()
    pc.isolate()
    order = [b for b in args.builds for _ in range(args.runs)]
    if args.floor:
        order += [FLOOR] * args.runs
    random.shuffle(order)
    results = {b: [] for b in args.builds}
    results[FLOOR] = []
    for build in order:
        if build == FLOOR:
            r = floor_run(args.floor, args.seconds)
            results[FLOOR].append(r)
            m = r[STATES[3]]
            print(f"run floor: {m['wakeups']:.0f}/s {m['cpu'] * 100:.2f}%", flush=True)
            continue
        r = one_run(build, args.seconds, args.rate)
        results[build].append(r)
        pace = r.get(STATES[3], {}).get("pace", 0.0)
        print(f"run {build}: " + "; ".join(f"{s} {r[s]['wakeups']:.0f}/s {r[s]['cpu'] * 100:.2f}%" for s in STATES
                                           if s in r) + f"; capture packets {pace:.0f}/s", flush=True)
    print(f"\nmedians of {args.runs} runs, {args.rate} Hz, {args.seconds:.0f} s windows "
          f"(wake-ups per second, share of one core)")
    for state in STATES:
        print(f"{state}:")
        for build in [*args.builds, FLOOR]:
            runs = [r[state] for r in results[build] if state in r]
            if not runs:
                continue
            wake = statistics.median(m["wakeups"] for m in runs)
            cpu = statistics.median(m["cpu"] for m in runs)
            names = {n for m in runs for n in m["threads"]}
            per = {n: statistics.median(m["threads"].get(n, 0.0) for m in runs) for n in names}
            busiest = ", ".join(f"{n} {w:.0f}" for n, w in sorted(per.items(), key=lambda i: -i[1])[:6])
            cpu_per = {n: statistics.median(m["thread_cpu"].get(n, 0.0) for m in runs) for n in names}
            hungriest = ", ".join(f"{n} {c * 100:.2f}%" for n, c in sorted(cpu_per.items(), key=lambda i: -i[1])[:4])
            pace = ""
            if any("pace" in m for m in runs):
                pace = f"  capture packets {statistics.median(m.get('pace', 0.0) for m in runs):.0f}/s (1000 at pace)"
            print(f"  {str(build):40s} {wake:7.1f} wake-ups/s  cpu {cpu * 100:.2f}%{pace}\n"
                  f"  {'':40s} wake-ups [{busiest}]\n  {'':40s} cpu [{hungriest}]", flush=True)


if __name__ == "__main__":
    main()
