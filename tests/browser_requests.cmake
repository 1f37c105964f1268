# Request control end to end: the request whitelist, extra headers, cookies and certificate
# exceptions of the browser process, against local HTTP and HTTPS servers whose names the
# engine maps to loopback.
find_package(OpenSSL REQUIRED)
kova_test(browser_requests_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_requests_e2e_test.cc
  LIBS kova_browser_session OpenSSL::SSL OpenSSL::Crypto
  LABELS engine
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
