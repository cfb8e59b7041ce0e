# Received payloads through the decoders and the packet store.
pleq_fuzzer(fuzz_libdsp_payloads SOURCES libdsp/fuzz_payloads.cpp LIBS libdsp)
# Arbitrary RTP and RTCP datagrams into the RX channel's write.
pleq_fuzzer(fuzz_libdsp_rx_write SOURCES libdsp/fuzz_rx_write.cpp LIBS libdsp)
# The RTCP sender's compounds from arbitrary arrivals and XR settings.
pleq_fuzzer(fuzz_libdsp_rtcp_send SOURCES libdsp/fuzz_rtcp_send.cpp LIBS libdsp)
# A received call as a trace of loss, reordering, duplicates, new sources,
# timestamp jumps and tiny packets through the playout.
pleq_fuzzer(fuzz_libdsp_rx_trace SOURCES libdsp/fuzz_rx_trace.cpp LIBS libdsp)
# Series of arbitrary comfort-noise SIDs: each plays within its level.
pleq_fuzzer(fuzz_libdsp_cng_sid SOURCES libdsp/fuzz_cng_sid.cpp LIBS libdsp)
