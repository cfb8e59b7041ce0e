#!/usr/bin/python3
"""Idle CPU and memory of pleq-connector while paired with the phone
simulator (plain TCP, keepalives every 3 s), over a window of N seconds,
side by side with a bare Qt tray program (bench_app_tray_peer) idling over
the same window. Prints CPU as a share of one core and the largest resident
set seen; medians of the repetitions, the two programs interleaved at random.

    /usr/bin/python3 bench/app/idle_usage.py BUILD_DIR [--seconds 60] [--repetitions 1]
"""
import argparse
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "tools"))

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def thread_seconds(pid):
    """CPU seconds of each thread, by thread id."""
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            out[task.name] = cpu_seconds(f"{pid}/task/{task.name}")
        except FileNotFoundError:
            pass
    return out


def watch(pid, seconds):
    """(share of one core, largest RSS in MiB, the shares of the three
    busiest threads) over the window."""
    start_cpu, start, start_threads = cpu_seconds(pid), time.monotonic(), thread_seconds(pid)
    peak = 0
    while time.monotonic() - start < seconds:
        peak = max(peak, rss_kib(pid))
        time.sleep(0.5)
    elapsed = time.monotonic() - start
    threads = sorted(((c - start_threads.get(t, 0)) / elapsed for t, c in thread_seconds(pid).items()),
                     reverse=True)[:3]
    return (cpu_seconds(pid) - start_cpu) / elapsed, peak / 1024, threads


def measure_pleq(build, seconds):
    os.environ["PLEQ_CONNECTOR"] = str(build / "app" / "pleq-connector")
    import program_support as prog
    from phone_sim import PhoneSim
    with tempfile.TemporaryDirectory() as tmp:
        appdata = pathlib.Path(tmp) / "data"
        folder = prog.data_dir(appdata)
        folder.mkdir(parents=True)
        (folder / "Pleq.ini").write_bytes(b"[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\n")
        with PhoneSim(transport="tcp", auto_active_ok=True) as sim:
            p = prog.Program(appdata, phone_port=sim.port)
            try:
                p.wait_log(r"current pair status: STATUS_PAIREDSIGNIN", timeout=30)
                return watch(p.proc.pid, seconds)
            finally:
                p.end("exit")
                p.kill()


def measure_peer(build, seconds):
    name = f"pleq-idle-peer-{os.getpid()}"
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    proc = subprocess.Popen([str(build / "bench" / "bench_app_tray_peer"), name], env=env)
    try:
        time.sleep(1)
        return watch(proc.pid, seconds)
    finally:
        proc.terminate()
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", type=pathlib.Path)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--repetitions", type=int, default=1)
    args = ap.parse_args()
    runs = [("pleq-connector", measure_pleq), ("qt tray peer", measure_peer)] * args.repetitions
    random.shuffle(runs)
    results = {}
    for name, fn in runs:
        results.setdefault(name, []).append(fn(args.build.resolve(), args.seconds))
    for name, values in sorted(results.items()):
        cpu = statistics.median(v[0] for v in values)
        rss = statistics.median(v[1] for v in values)
        busiest = " ".join(f"{t * 100:.2f}%" for t in values[-1][2])
        print(f"{name:16s} cpu {cpu * 100:.3f}% of a core  rss {rss:.1f} MiB  ({len(values)} x {args.seconds:.0f} s)"
              f"  busiest threads {busiest}")


if __name__ == "__main__":
    main()
