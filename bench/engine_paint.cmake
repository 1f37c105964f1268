# Frame decoding and tile diff of the engine's paint path, against plain memory copies and
# compares of the same bytes.
if(TARGET kova_engine_paint)
  kova_bench(engine_paint_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_paint_bench.cc
    LIBS kova_engine_paint PkgConfig::DEFLATE)
endif()
