# The device's routing and answers of forwarded requests.
pleq_fuzzer(fuzz_usb_requests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usbdev/fuzz_usb_requests.cpp LIBS usbdev platform)
