# The browser process's name=value argument list.
kova_fuzz(fuzz_argument_map SOURCES ${CMAKE_CURRENT_LIST_DIR}/argument_map_fuzz.cc
          LIBS kova_browser_source)
