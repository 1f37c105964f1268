# The script injected into every document and the parser of the signals it reports (pure), and
# a page session's page events and display state.
set(_page_dir ${CMAKE_CURRENT_LIST_DIR})
kova_engine_library(kova_engine_page FOLDER page
  SOURCES ${_page_dir}/page_script.cc ${_page_dir}/page_events.cc ${_page_dir}/display_state.cc
          ${_page_dir}/console_bound.cc ${_page_dir}/popup_bound.cc
          ${_page_dir}/page_watch.cc
  DEPS kova_engine_net kova_engine_session kova_engine_json)
kova_test(engine_page_test SOURCES ${_page_dir}/page_script_test.cc ${_page_dir}/display_state_test.cc
  LIBS kova_engine_page)
