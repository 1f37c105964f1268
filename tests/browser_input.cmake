# Input through the real browser process and Chromium: the input method (text selection, caret
# bounds, commits that replace a range) and what is under a still pointer.
kova_test(browser_input_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_input_e2e_test.cc
  LIBS kova_browser_session
  LABELS engine
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
