pleq_bench(bench_pair_manager_post SOURCES pairing/post_latency_bench.cpp LIBS pairing)
