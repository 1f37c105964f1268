# The browser process over several Chromium instances: placement by site, input and paint on
# each, one cookie jar, shared local storage within a site, one instance's death.
kova_test(browser_instances_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_instances_e2e_test.cc
  LIBS kova_browser_session
  LABELS engine
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
