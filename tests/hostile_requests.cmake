# A hostile host end to end: every request with random and boundary values against the real
# browser process, which must keep serving its good window with bounded memory. Labelled
# hostile, not engine, so the sanitizer build runs it too.
kova_test(hostile_requests_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_requests_e2e_test.cc
  LIBS kova_browser_session
  LABELS hostile
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
