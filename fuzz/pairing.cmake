# The cutting of the phone's byte stream into frames, both framings.
pleq_fuzzer(fuzz_pairing_frames SOURCES pairing/frames_fuzz.cpp LIBS pairing)
# The phone's commands through the dispatcher into their handlers, both framings.
pleq_fuzzer(fuzz_pairing_handlers SOURCES pairing/handlers_fuzz.cpp LIBS pairing)
