# The reference host's browser messages (tools/scene_host/browser_host.cc) and their end-to-end
# tests against a small browser source program, in separate processes, in both pairing roles.
add_executable(browser_test_source ${CMAKE_CURRENT_LIST_DIR}/browser_test_source.cc)
target_link_libraries(browser_test_source PRIVATE
  kova_scene_browser_testing kova_platform kova_ipc_shared_memory kova_base)

kova_test(browser_host_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_host_e2e_test.cc
  LIBS kova_scene_host_browser kova_base_testing
  DEPENDS browser_test_source
  DEFINES KOVA_BROWSER_TEST_SOURCE="$<TARGET_FILE:browser_test_source>")
