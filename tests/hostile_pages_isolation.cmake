# Hostile pages against the other windows: a page that never yields, a document of a million
# nodes and a console flood in one window while another animates, loads and calls the host.
find_package(OpenSSL REQUIRED)
kova_test(hostile_pages_isolation_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_pages_isolation_e2e_test.cc
  LIBS kova_browser_session OpenSSL::SSL OpenSSL::Crypto
  LABELS engine
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
