# The host's request-control patterns (whitelist and certificate exceptions) against URLs and
# certificate names: the host chooses the patterns, pages choose the URLs.
kova_fuzz(fuzz_browser_requests SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_requests_fuzz.cc
          LIBS kova_browser_source)
# Many whitelist entries and certificate exceptions at once, against a reference of the rules.
kova_fuzz(fuzz_request_rules SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_rules_fuzz.cc
          LIBS kova_browser_source)
