# Frame decoding and tile diff of the engine's paint path, against plain memory copies and
# compares of the same bytes.
kova_bench(engine_paint_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_paint_bench.cc
  LIBS kova_engine_paint kova_engine_session PkgConfig::DEFLATE)
target_compile_definitions(engine_paint_bench PRIVATE
  KOVA_BENCH_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/data")
