# The input method through the real browser process and Chromium: text selection, caret bounds
# and commits that replace a range.
kova_test(browser_ime_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_ime_e2e_test.cc
  LIBS kova_browser_session
  LABELS engine
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
