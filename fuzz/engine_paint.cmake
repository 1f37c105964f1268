# Parsers of what a page or the browser hands the engine layer.
kova_fuzz(fuzz_page_signal SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_signal_fuzz.cc LIBS kova_engine_page)
kova_fuzz(fuzz_png_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/png_frame_fuzz.cc LIBS kova_engine_paint PkgConfig::DEFLATE)
