# Host messages dispatched by the scene source and the browser source over a real in-process
# pairing, with listeners that check what reaches them.
kova_fuzz(fuzz_scene_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_dispatch_fuzz.cc
          LIBS kova_scene kova_base_testing)
kova_fuzz(fuzz_browser_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_dispatch_fuzz.cc
          LIBS kova_scene_browser kova_base_testing)
