# SRTP protect and unprotect: ours, libsrtp2 and a bare OpenSSL pass side by
# side. libsrtp2's C names match ours (ours live in namespace pleq).
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pleq_bench(bench_srtp SOURCES media/bench_srtp.cpp LIBS media PkgConfig::SRTP2 OpenSSL::Crypto)
