# The browser process over its engine's life: the last picture of a burst, the profile across a
# Quit, the engine's death and restart.
kova_test(browser_resilience_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_resilience_e2e_test.cc
  LIBS kova_browser_session
  LABELS engine
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
