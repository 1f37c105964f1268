# The engine layer's pure pieces: frame decoding, tile diff, input mapping and the page script.
# They need no browser session, so their tests run everywhere (sanitizers included).
find_package(PkgConfig REQUIRED)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)

set(_paint_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(kova_engine_paint STATIC
  ${_paint_dir}/base64.cc
  ${_paint_dir}/png_decoder.cc
  ${_paint_dir}/png_fast_decoder.cc
  ${_paint_dir}/tile_diff.cc
  ${_paint_dir}/input_mapping.cc
  ${_paint_dir}/page_script.cc
)
target_link_libraries(kova_engine_paint PUBLIC PkgConfig::SPNG PRIVATE PkgConfig::DEFLATE)

kova_test(engine_paint_test
  SOURCES
    ${_paint_dir}/base64_test.cc
    ${_paint_dir}/png_decoder_test.cc
    ${_paint_dir}/png_fast_decoder_test.cc
    ${_paint_dir}/tile_diff_test.cc
    ${_paint_dir}/input_mapping_test.cc
    ${_paint_dir}/page_script_test.cc
  LIBS kova_engine_paint PkgConfig::DEFLATE)
