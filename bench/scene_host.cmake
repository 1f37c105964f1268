# The IPC latency a paint adds: from a source window's EndPaint to the reference host's update
# callback, in one process and across two (the test source program of tests/), against one
# write and read of the same bytes on a bare Unix socket pair.
kova_bench(scene_host_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_host_bench.cc
  LIBS kova_scene_host kova_scene kova_base_testing)
# The source program is defined by tests/scene.cmake, later in the configure run.
add_dependencies(scene_host_bench scene_test_source)
target_compile_definitions(scene_host_bench PRIVATE
  KOVA_SCENE_TEST_SOURCE="$<TARGET_FILE:scene_test_source>")
