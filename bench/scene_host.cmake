# The IPC latency a paint adds: from a source window's EndPaint to the reference host's update
# callback, against one write and read of the same bytes on a bare Unix socket pair.
if(TARGET kova_scene_host AND TARGET kova_scene)
  kova_bench(scene_host_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_host_bench.cc
    LIBS kova_scene_host kova_scene)
endif()
