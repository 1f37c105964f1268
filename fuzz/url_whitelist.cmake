# Page and frame URLs judged by the page bridge's whitelist.
kova_fuzz(fuzz_url_whitelist SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_whitelist_fuzz.cc
          LIBS kova_browser_source)
