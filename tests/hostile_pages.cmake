# Hostile pages through the real browser process and Chromium: windows opened in a loop, the
# host's mute undone, the injected script's prototypes replaced.
kova_test(hostile_pages_popups_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_pages_popups_e2e_test.cc
  LIBS kova_browser_session
  LABELS engine
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
