# The script injected into every document and the parser of the signals it reports.
set(_page_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(kova_engine_page STATIC ${_page_dir}/page_script.cc)
kova_test(engine_page_test SOURCES ${_page_dir}/page_script_test.cc LIBS kova_engine_page)
# A page session's page events and display state join the engine library.
target_sources(kova_engine PRIVATE ${_page_dir}/page_events.cc ${_page_dir}/display_state.cc
  ${_page_dir}/console_bound.cc)
