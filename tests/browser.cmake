# The browser process end to end: the reference host drives the real process, which drives a
# real Chromium. Shared by the end-to-end tests, the render demo and the benchmarks.
add_library(kova_browser_session STATIC ${CMAKE_CURRENT_LIST_DIR}/browser_session.cc)
target_link_libraries(kova_browser_session PUBLIC kova_scene_host kova_proto_browser
                      PkgConfig::HTTPLIB Threads::Threads)

add_executable(browser_render ${CMAKE_CURRENT_LIST_DIR}/browser_render.cc)
target_link_libraries(browser_render PRIVATE kova_browser_session)
add_dependencies(browser_render browser_source)

kova_test(browser_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_e2e_test.cc
  LIBS kova_browser_session
  LABELS engine
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
