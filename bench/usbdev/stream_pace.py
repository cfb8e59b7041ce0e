"""The pace of the device's isochronous streams on the real USB/IP server, as
figures: for 16 and 32 kHz, ten-packet requests (three in flight each way)
and Linux's audio-driver request shapes, the mean and the 50th and 99th
percentiles of the gap between answers, and packets per second each way
(1000 is real time). The tests only hold the streams to never running faster
than real time and losing nothing; how close to real time they run on a
given machine is measured here.

    /usr/bin/python3 bench/usbdev/stream_pace.py \
        build/normal/tests/usbdev/usb_device_responder [seconds, default 10]
"""
import pathlib
import statistics
import sys
import time

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "tools"
sys.path.insert(0, str(TOOLS))

import usbip_host_emu as emu  # noqa: E402
import usbip_test_support as ts  # noqa: E402


def gaps_ms(replies):
    return [1000 * (b.received_at - a.received_at) for a, b in zip(replies, replies[1:])]


def row(rate, shape, way, replies, seconds):
    gaps = gaps_ms(replies)
    packets = sum(r.number_of_packets for r in replies[1:])
    span = replies[-1].received_at - replies[0].received_at
    q = statistics.quantiles(gaps, n=100) if len(gaps) >= 2 else [float("nan")] * 99
    print(f"| {rate // 1000}k | {shape} | {way} | {seconds:.0f} | {statistics.fmean(gaps):6.3f} | "
          f"{q[49]:6.3f} | {q[98]:6.3f} | {packets / span:7.1f} |")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    responder = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    print("| rate | requests | way | s | mean gap ms | p50 ms | p99 ms | packets/s |")
    print("|---|---|---|---|---|---|---|---|")
    for rate in (16000, 32000):
        packet = 32 if rate == 16000 else 64
        with ts.ResponderProcess([responder, "--sample-rate", str(rate)]) as r:
            with emu.Session.open("127.0.0.1", r.port, "1-1") as s:
                s.enumerate()
                replies = emu.stream(s, seconds=seconds, packet_size=packet, depth=3)
                for way in ("in", "out"):
                    row(rate, "10 packets, 3 deep", way, replies[way], seconds)
                time.sleep(0.1)
                result = emu.linux_stream(s, seconds=seconds, packet_size=packet)
                row(rate, "Linux shapes", "in", result.capture, seconds)
                row(rate, "Linux shapes", "out", result.playback, seconds)
            r.finish()
    return 0


if __name__ == "__main__":
    sys.exit(main())
