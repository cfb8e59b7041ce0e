# The USB/IP server's parsing of host input and translation of answers.
pleq_fuzzer(fuzz_usbip_server SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_usbip_server.cpp LIBS platform)
