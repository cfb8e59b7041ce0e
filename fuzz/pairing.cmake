# The cutting of the phone's byte stream into frames, both framings.
pleq_fuzzer(fuzz_pairing_frames SOURCES pairing/frames_fuzz.cpp LIBS pairing)
