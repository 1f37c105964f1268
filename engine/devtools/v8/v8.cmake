# Page contexts, V8 values and the page-to-browser bridge.
set(_v8_dir ${CMAKE_CURRENT_LIST_DIR})
kova_engine_library(kova_engine_v8 FOLDER v8
  SOURCES
    ${_v8_dir}/v8_bridge.cc
    ${_v8_dir}/v8_context.cc
    ${_v8_dir}/v8_kit.cc
    ${_v8_dir}/v8_value.cc
  DEPS kova_engine_session kova_engine_json)
kova_test(engine_v8_test
  SOURCES ${_v8_dir}/v8_values_test.cc ${_v8_dir}/v8_session_test.cc
  LIBS kova_engine)
