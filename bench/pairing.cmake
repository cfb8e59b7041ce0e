pleq_bench(bench_pair_manager_post SOURCES pairing/post_latency_bench.cpp LIBS pairing)
pleq_bench(bench_dup_filter SOURCES pairing/dup_filter_bench.cpp LIBS pairing)
