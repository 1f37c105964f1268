# Paints through a source window into its shared image buffer, against memcpy.
kova_bench(scene_paint_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_paint_bench.cc
           LIBS kova_scene kova_base_testing)
