# End-to-end tests of the scene protocol: the reference host against a small source program
# built on SourceImpl, in separate processes, in both pairing roles.
add_executable(scene_test_source ${CMAKE_CURRENT_LIST_DIR}/scene_test_source.cc)
target_link_libraries(scene_test_source PRIVATE kova_scene kova_ipc_shared_memory kova_base)

kova_test(scene_host_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_host_e2e_test.cc
  LIBS kova_scene_host kova_ipc_server_list kova_base_testing
  DEPENDS scene_test_source scene_host
  DEFINES KOVA_SCENE_TEST_SOURCE="$<TARGET_FILE:scene_test_source>"
          KOVA_SCENE_HOST_TOOL="$<TARGET_FILE:scene_host>")
