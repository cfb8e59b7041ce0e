# The desktop application: the UI callback's round trip, and start to
# tray-ready against a bare Qt tray program. Idle CPU and memory while
# paired: bench/app/idle_usage.py (a 60 s run, not a Google Benchmark).
find_package(Qt6 REQUIRED COMPONENTS Widgets)
pleq_bench(bench_app_ui_callback SOURCES app/bench_ui_callback.cpp LIBS app_qt)
add_executable(bench_app_tray_peer app/tray_peer.cpp)
target_link_libraries(bench_app_tray_peer PRIVATE Qt6::Widgets)
pleq_bench(bench_app_start SOURCES app/bench_start.cpp LIBS)
target_compile_definitions(bench_app_start PRIVATE
  PLEQ_CONNECTOR_PATH="$<TARGET_FILE:pleq-connector>" TRAY_PEER_PATH="$<TARGET_FILE:bench_app_tray_peer>")
add_dependencies(bench_app_start pleq-connector bench_app_tray_peer)
target_include_directories(bench_app_start PRIVATE ${PROJECT_SOURCE_DIR})
