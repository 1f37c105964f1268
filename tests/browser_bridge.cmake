# The page bridge end to end: published data and functions, page calls and answers, the bar's
# page functions, page extensions and built-in pages, against HTTP and HTTPS loopback servers.
find_package(OpenSSL REQUIRED)
kova_test(browser_bridge_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_bridge_e2e_test.cc
  LIBS kova_browser_session kova_browser_source OpenSSL::SSL OpenSSL::Crypto
  LABELS engine
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
