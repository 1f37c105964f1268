# Hostile pages end to end: a window whose page floods the process (console lines,
# host calls) beside an ordinary animating window, through the real process and Chromium. The
# animating window's frame rate is measured, so no other test runs beside it.
find_package(OpenSSL REQUIRED)
kova_test(hostile_pages_bounds_e2e_test SERIAL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_pages_bounds_e2e_test.cc
  LIBS kova_browser_session OpenSSL::SSL OpenSSL::Crypto
  LABELS engine
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
