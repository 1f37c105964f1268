# Host input events as DevTools input commands: the pure mapping, and a page session's input
# concern (which reads the page script's input-method signals).
set(_input_dir ${CMAKE_CURRENT_LIST_DIR})
kova_engine_library(kova_engine_input FOLDER input
  SOURCES ${_input_dir}/input_mapping.cc ${_input_dir}/input_handler.cc
  DEPS kova_engine_page kova_engine_session kova_engine_json)
kova_test(engine_input_test SOURCES ${_input_dir}/input_mapping_test.cc LIBS kova_engine_input)
