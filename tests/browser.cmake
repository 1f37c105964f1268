# The browser process end to end: the reference host drives the real process, which drives a
# real Chromium. The session is shared by the end-to-end tests, the render tool
# (tools/browser_render/) and the benchmarks.
add_library(kova_browser_session STATIC ${CMAKE_CURRENT_LIST_DIR}/browser_session.cc)
target_link_libraries(kova_browser_session PUBLIC kova_scene_host_browser kova_proto_browser
                      kova_base_testing PkgConfig::HTTPLIB Threads::Threads)

kova_test(browser_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_e2e_test.cc
  LIBS kova_browser_session
  LABELS engine
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
