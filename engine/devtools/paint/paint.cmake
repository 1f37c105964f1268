# The paint path: screencast frame decoding and tile diff (pure pieces, no browser session, so
# their tests run everywhere, sanitizers included), and the paint pipeline over a session.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)

set(_paint_dir ${CMAKE_CURRENT_LIST_DIR})
kova_engine_library(kova_engine_paint FOLDER paint
  SOURCES
    ${_paint_dir}/png_decoder.cc
    ${_paint_dir}/png_fast_decoder.cc
    ${_paint_dir}/tile_diff.cc
    ${_paint_dir}/paint_pipeline.cc
    ${_paint_dir}/paint_handler.cc
  DEPS kova_engine_session kova_engine_json kova_base PkgConfig::SPNG)
target_link_libraries(kova_engine_paint PRIVATE PkgConfig::DEFLATE)

kova_test(engine_paint_test
  SOURCES
    ${_paint_dir}/png_decoder_test.cc
    ${_paint_dir}/png_fast_decoder_test.cc
    ${_paint_dir}/tile_diff_test.cc
  LIBS kova_engine_paint PkgConfig::DEFLATE)
kova_test(engine_paint_pipeline_test SOURCES ${_paint_dir}/paint_pipeline_test.cc LIBS kova_engine)
