pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)

# Codecs per 10 ms block, ours and spandsp's side by side.
pleq_bench(bench_libdsp_codecs
  SOURCES libdsp/bench_codecs.cpp ${PROJECT_SOURCE_DIR}/tests/libdsp/spandsp_peer.cpp
  LIBS libdsp PkgConfig::SPANDSP)
target_include_directories(bench_libdsp_codecs PRIVATE ${PROJECT_SOURCE_DIR}/tests/libdsp)
# One TX and one RX step per 10 ms block as the program runs the channels.
pleq_bench(bench_libdsp_channels
  SOURCES libdsp/bench_channels.cpp ${PROJECT_SOURCE_DIR}/tests/libdsp/channel_fixture.cpp
  LIBS libdsp)
target_include_directories(bench_libdsp_channels PRIVATE ${PROJECT_SOURCE_DIR}/tests/libdsp)
# The converter, detector and comfort-noise codec per 10 ms block; the
# converter beside speexdsp.
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pleq_bench(bench_libdsp_periphery SOURCES libdsp/bench_periphery.cpp LIBS libdsp PkgConfig::SPEEXDSP)
# The converter's passband and its rejection of images and aliases.
pleq_bench(resampler_sweep SOURCES libdsp/resampler_sweep.cpp LIBS libdsp)
# Each playout operation per 10 ms block, with spandsp's concealment beside
# them; one packet in and one block out, ours against speexdsp's jitter
# buffer with spandsp's concealment.
pleq_bench(bench_libdsp_playout
  SOURCES libdsp/bench_playout.cpp ${PROJECT_SOURCE_DIR}/tests/libdsp/channel_fixture.cpp
  LIBS libdsp PkgConfig::SPANDSP PkgConfig::SPEEXDSP)
target_include_directories(bench_libdsp_playout PRIVATE ${PROJECT_SOURCE_DIR}/tests/libdsp)
# The playout's concealment and delay against spandsp and speexdsp on
# espeak-ng speech (a measuring program; results go in the notes).
pleq_bench(quality_playout SOURCES libdsp/quality_playout.cpp LIBS libdsp PkgConfig::SPANDSP PkgConfig::SPEEXDSP)
