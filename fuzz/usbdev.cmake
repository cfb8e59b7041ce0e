# The device's routing and answers of forwarded requests.
pleq_fuzzer(fuzz_usb_requests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usbdev/fuzz_usb_requests.cpp LIBS usbdev platform)
# The HID interface: Lync's SET_REPORT sequences, the options and the input
# reports.
pleq_fuzzer(fuzz_hid_reports SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usbdev/fuzz_hid_reports.cpp LIBS usbdev platform)
