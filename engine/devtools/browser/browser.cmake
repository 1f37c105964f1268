# The engine (start, shutdown, task posting), each browser's target session and child targets,
# and the global cookie manager: the top of the engine, over every concern.
set(_browser_dir ${CMAKE_CURRENT_LIST_DIR})
kova_engine_library(kova_engine_browser FOLDER browser
  SOURCES
    ${_browser_dir}/browser_impl.cc
    ${_browser_dir}/child_targets.cc
    ${_browser_dir}/cookie_manager.cc
    ${_browser_dir}/engine.cc
    ${_browser_dir}/instance_pool.cc
    ${_browser_dir}/popup_gate.cc
  DEPS kova_engine_input kova_engine_page kova_engine_v8 kova_engine_network kova_engine_paint
       kova_engine_net kova_engine_session kova_engine_json kova_engine_api kova_base)
kova_test(engine_placement_test
  SOURCES ${_browser_dir}/instance_pool_test.cc
  LIBS kova_engine)
kova_test(engine_popup_gate_test
  SOURCES ${_browser_dir}/popup_gate_test.cc
  LIBS kova_engine)
