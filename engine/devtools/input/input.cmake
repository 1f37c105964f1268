# Host input events as DevTools input commands (pure mapping, no session).
set(_input_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(kova_engine_input STATIC ${_input_dir}/input_mapping.cc)
kova_test(engine_input_test SOURCES ${_input_dir}/input_mapping_test.cc LIBS kova_engine_input)
# A page session's input concern joins the engine library.
target_sources(kova_engine PRIVATE ${_input_dir}/input_handler.cc)
