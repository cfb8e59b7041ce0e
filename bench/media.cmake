# SRTP protect and unprotect: ours, libsrtp2 and a bare OpenSSL pass side by
# side. libsrtp2's C names match ours (ours live in namespace pleq).
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pleq_bench(bench_srtp SOURCES media/bench_srtp.cpp LIBS media PkgConfig::SRTP2 OpenSSL::Crypto)
# One full 10 ms call-audio step (ours and with libsrtp2) and the delays of a
# 60 s call; the hour-long soak of a call (a plain program, not a benchmark).
pleq_bench(bench_call_step SOURCES media/bench_call_step.cpp LIBS media PkgConfig::SRTP2)
add_executable(soak_call_audio media/soak_call_audio.cpp)
target_link_libraries(soak_call_audio PRIVATE media Threads::Threads)
# The socket work of a streaming call's audio thread alone, for
# bench/wakeups.py to measure beside the program (a plain program).
add_executable(floor_call_io media/floor_call_io.cpp)
