# Per-request cost of the engine's request interception, end to end against the real Chromium.
kova_bench(engine_network_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_network_bench.cc
  LIBS kova_engine PkgConfig::HTTPLIB)
