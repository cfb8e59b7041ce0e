pleq_bench(bench_log SOURCES bench_log.cpp LIBS common)
pleq_bench(bench_event_fifo SOURCES bench_event_fifo.cpp LIBS common)
pleq_bench(bench_ctqueue SOURCES bench_ctqueue.cpp LIBS common)
