# Received payloads through the decoders and the packet store.
pleq_fuzzer(fuzz_libdsp_payloads SOURCES libdsp/fuzz_payloads.cpp LIBS libdsp)
