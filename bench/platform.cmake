# Request-to-answer latency through the USB/IP server, with the test device.
pleq_bench(bench_vbus_usbip SOURCES bench_vbus_usbip.cpp ${PROJECT_SOURCE_DIR}/tests/platform/vbus_test_support.cpp
  LIBS platform)
