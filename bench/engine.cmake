# The engine's paint path end to end against the real Chromium: OnPaint rate and our CPU per
# frame (animated and static 1280x720 pages), DOM change to OnPaint latency, dirty bytes against
# changed bytes, and the engine's raw screencast rate in the same run.
kova_bench(engine_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cc
  LIBS kova_engine PkgConfig::HTTPLIB)
