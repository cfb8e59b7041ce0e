# Parsers of outside input in media/: the phone's crypto line and the SRTP
# packets it sends.
pleq_fuzzer(fuzz_key2policy SOURCES media/fuzz_key2policy.cpp LIBS media)
pleq_fuzzer(fuzz_unprotect SOURCES media/fuzz_unprotect.cpp LIBS media)
# Datagrams through the audio session's receive path into the RX channel.
pleq_fuzzer(fuzz_audio_rx SOURCES media/fuzz_audio_rx.cpp LIBS media)
