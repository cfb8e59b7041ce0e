#!/usr/bin/python3
"""A call through the real program on a quiet machine, then under CPU load:
the program paired with the phone simulator and imported by the USB/IP host
emulator, 32 kHz with SRTP, a tone each way, the simulator and the host at
SCHED_FIFO (as the kernel's USB/IP client and a sound server would be) and
the program started at normal priority (its audio path asks for real-time
itself). Reports the longest gap between the program's USB answers (each
way) and between its RTP packets while the host streams, and the longest unbroken tone and the
breaks each way. Run as root (or with an rtprio limit).

    /usr/bin/python3 bench/e2e_call_under_load.py BUILD_DIR [--seconds 30] [--rate 32000]
        [--load-cpus 2xCORES] [--phases quiet,load] [--program-without-realtime]
"""
import argparse
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "e2e"))
import program_call as pc  # noqa: E402

PEER_PRIORITY = 20


def be_fifo():
    """This process and the threads it starts run SCHED_FIFO."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(PEER_PRIORITY))
        return True
    except PermissionError:
        return False


def measure(build, seconds, rate):
    with tempfile.TemporaryDirectory() as tmp:
        paired = pc.PairedProgram(pathlib.Path(tmp) / "data", rate)
        try:
            replies = pc.call(paired, seconds)
            phone = paired.phone
            phone.close()
            played = []
            for r in replies["in"]:
                played.extend(struct.unpack(f"<{len(r.data) // 2}h", r.data))
            rtp = phone.packets()
            # RTP while the host still streams: once it stops, the program's
            # last packets follow the stream's close, not the 10 ms pace.
            streaming_until = max(r.received_at for r in replies["out"])
            return {
                "usb_gap_out_ms": pc.longest_gap_ms([r.received_at for r in replies["out"]]),
                "usb_gap_in_ms": pc.longest_gap_ms([r.received_at for r in replies["in"]]),
                "rtp_gap_ms": pc.longest_gap_ms([r.at for r in rtp if r.at <= streaming_until]),
                "rtp_packets": len(rtp),
                "playback_tone": pc.tone_runs(phone.pcm(), rate, pc.PLAYBACK_HZ),
                "capture_tone": pc.tone_runs(played, rate, pc.CAPTURE_HZ),
                "unprotect_failures": phone.unprotect_failures,
            }
        finally:
            paired.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", type=pathlib.Path)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--rate", type=int, default=32000)
    ap.add_argument("--load-cpus", type=int, default=2 * os.cpu_count())
    ap.add_argument("--phases", default="quiet,load")
    ap.add_argument("--program-without-realtime", action="store_true",
                    help="the program may not use real-time scheduling (for a comparison)")
    args = ap.parse_args()
    pc.isolate()
    if not be_fifo():
        print("warning: the simulator and the host run at normal priority (no right to SCHED_FIFO)")
    pc.use_program(args.build, without_realtime=args.program_without_realtime)
    for phase in args.phases.split(","):
        stress = None
        if phase == "load":
            stress = subprocess.Popen(["chrt", "-o", "0", "stress-ng", "--cpu", str(args.load_cpus), "--timeout",
                                       str(int(args.seconds + 60))], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        try:
            m = measure(args.build, args.seconds, args.rate)
        finally:
            if stress:
                stress.terminate()
                stress.wait()
        load = f"stress-ng --cpu {args.load_cpus}" if stress else "quiet"
        if args.program_without_realtime:
            load += ", program normal"
        print(f"{load:20s} {args.rate} Hz SRTP {args.seconds:.0f} s: "
              f"longest USB gap out {m['usb_gap_out_ms']:.1f} ms in {m['usb_gap_in_ms']:.1f} ms, "
              f"RTP gap {m['rtp_gap_ms']:.1f} ms ({m['rtp_packets']} packets); "
              f"unbroken tone playback {m['playback_tone'][0]:.2f} s ({m['playback_tone'][1]} breaks), "
              f"capture {m['capture_tone'][0]:.2f} s ({m['capture_tone'][1]} breaks); "
              f"unprotect failures {m['unprotect_failures']}", flush=True)


if __name__ == "__main__":
    main()
