# Page contexts against the real Chromium: one host-to-page call, the page->host->page round
# trip of a host-made function, and the per-script cost of holding scripts for their contexts.
kova_bench(engine_v8_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_v8_bench.cc
  LIBS kova_engine PkgConfig::HTTPLIB)
