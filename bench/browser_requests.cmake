# What the request whitelist costs a request: the checks each request makes, against one bare
# pattern match.
kova_bench(browser_requests_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_requests_bench.cc
           LIBS kova_browser_source)
