# Page contexts, V8 values and the page-to-browser bridge.
set(_v8_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(kova_engine PRIVATE
  ${_v8_dir}/v8_bridge.cc
  ${_v8_dir}/v8_context.cc
  ${_v8_dir}/v8_kit.cc
  ${_v8_dir}/v8_value.cc
)
kova_test(engine_v8_test
  SOURCES ${_v8_dir}/v8_values_test.cc ${_v8_dir}/v8_session_test.cc
  LIBS kova_engine)
