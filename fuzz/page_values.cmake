# JSON text that becomes page values: host answers handed to page callbacks, and descriptors
# read from pages.
kova_fuzz(fuzz_page_values SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_values_fuzz.cc
          LIBS kova_browser_source kova_engine)
