# The browser source's pump with many windows open, against the pump without windows.
kova_bench(scene_browser_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_browser_bench.cc
           LIBS kova_scene_browser kova_scene kova_base_testing)
