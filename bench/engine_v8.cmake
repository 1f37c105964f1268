# Page contexts against the real Chromium: one host-to-page call, the page->host->page round
# trip of a host-made function, and the per-script cost of holding scripts for their contexts.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_V8_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
kova_bench(engine_v8_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_v8_bench.cc
  LIBS kova_engine PkgConfig::BENCH_V8_HTTPLIB)
