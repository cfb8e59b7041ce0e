#!/usr/bin/python3
"""Wake-ups per second and CPU of the real program: the sum of the context
switches of all its threads (from /proc/<pid>/task/*/status) and its CPU
time over a window, with the busiest threads by name. Three states: paired
and idle; paired with the device imported by the USB/IP host emulator and
not streaming (also with one interrupt request kept pending, as a host
whose HID driver is open does); streaming both ways at 32 kHz with SRTP.

    /usr/bin/python3 bench/wakeups.py BUILD_DIR [--seconds 10] [--rate 32000]
"""
import argparse
import pathlib
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "e2e"))
import program_call as pc  # noqa: E402


def report(state, pid, seconds):
    total, cpu, per_name = pc.wakeups(pid, seconds)
    busiest = ", ".join(f"{n} {w:.0f}" for n, w in sorted(per_name.items(), key=lambda i: -i[1])[:6])
    print(f"{state:34s} {total:7.1f} wake-ups/s  cpu {cpu * 100:.3f}% of a core   [{busiest}]", flush=True)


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
        report("imported, interrupt pending" if interrupt_pending else "imported, idle", paired.pid, seconds)
        stop.set()
        if keeper:
            keeper.join(timeout=5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", type=pathlib.Path)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rate", type=int, default=32000)
    args = ap.parse_args()
    pc.isolate()
    pc.use_program(args.build)
    with tempfile.TemporaryDirectory() as tmp:
        paired = pc.PairedProgram(pathlib.Path(tmp) / "data", args.rate)
        try:
            time.sleep(1)
            report("paired, idle", paired.pid, args.seconds)
            imported(paired, args.seconds, False)
            imported(paired, args.seconds, True)
            pc.call(paired, args.seconds + 4,
                    during=lambda p: (time.sleep(2), report(f"streaming {args.rate} Hz SRTP", p.pid, args.seconds)))
        finally:
            paired.close()


if __name__ == "__main__":
    main()
