# Documents inside frames through the real browser process and Chromium: zoom and audio state
# reach every frame the way a page is seen as a whole.
kova_test(browser_frames_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_frames_e2e_test.cc
  LIBS kova_browser_session
  LABELS engine
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
