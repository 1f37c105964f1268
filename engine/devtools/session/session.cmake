# The Chromium process, the DevTools pipe connection, the named task threads, target sessions
# with their event tables, and a browser's frames.
set(_session_dir ${CMAKE_CURRENT_LIST_DIR})
kova_engine_library(kova_engine_session FOLDER session
  SOURCES
    ${_session_dir}/chromium_process.cc
    ${_session_dir}/connection.cc
    ${_session_dir}/frame.cc
    ${_session_dir}/page_keys.cc
    ${_session_dir}/task_queue.cc
    ${_session_dir}/task_runner.cc
  DEPS kova_engine_api kova_engine_json kova_base Threads::Threads)
kova_test(engine_session_test
  SOURCES ${_session_dir}/chromium_process_test.cc ${_session_dir}/connection_test.cc
    ${_session_dir}/frame_table_test.cc
    ${_session_dir}/target_session_test.cc
  LIBS kova_engine)
