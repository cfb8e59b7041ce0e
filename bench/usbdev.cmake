# The device's 2 ms clock (run length: --clock_seconds=N, default 60).
pleq_bench(bench_usbdev_clock SOURCES usbdev/bench_usbdev_clock.cpp LIBS usbdev)
# Request-to-answer latency through the USB/IP server with the program's device.
pleq_bench(bench_usbdev_latency SOURCES usbdev/bench_usbdev_latency.cpp
  ${PROJECT_SOURCE_DIR}/tests/platform/vbus_test_support.cpp LIBS usbdev platform)
# The isochronous streams' pace on the real server, as figures:
# bench/usbdev/stream_pace.py (a Python program, not a Google Benchmark).
