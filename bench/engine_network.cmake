# Per-request cost of the engine's request interception, end to end against the real Chromium.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NETWORK_BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
kova_bench(engine_network_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_network_bench.cc
  LIBS kova_engine PkgConfig::NETWORK_BENCH_HTTPLIB)
