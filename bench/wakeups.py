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
by side.

    /usr/bin/python3 bench/wakeups.py BUILD_DIR [BUILD_DIR ...] [--seconds 10] [--rate 32000]
        [--runs 3]
"""
import argparse
import pathlib
import random
import statistics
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", type=pathlib.Path, nargs="+")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rate", type=int, default=32000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    pc.isolate()
    order = [b for b in args.builds for _ in range(args.runs)]
    random.shuffle(order)
    results = {b: [] for b in args.builds}
    for build in order:
        r = one_run(build, args.seconds, args.rate)
        results[build].append(r)
        pace = r.get(STATES[3], {}).get("pace", 0.0)
        print(f"run {build}: " + "; ".join(f"{s} {r[s]['wakeups']:.0f}/s {r[s]['cpu'] * 100:.2f}%" for s in STATES
                                           if s in r) + f"; capture packets {pace:.0f}/s", flush=True)
    print(f"\nmedians of {args.runs} runs, {args.rate} Hz, {args.seconds:.0f} s windows "
          f"(wake-ups per second, share of one core)")
    for state in STATES:
        print(f"{state}:")
        for build in args.builds:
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
