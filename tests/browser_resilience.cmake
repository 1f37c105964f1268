# The browser process over its engine's life: the last picture of a burst, the profile across a
# Quit, the engine's death and restart. The last-picture test holds the buffer to 500 ms after
# the page's change, a promise for a machine that is not also running a dozen other browsers.
kova_test(browser_resilience_e2e_test SERIAL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_resilience_e2e_test.cc
  LIBS kova_browser_session
  LABELS engine
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
