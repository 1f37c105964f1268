# The Chromium process, the DevTools pipe connection and the named task threads.
set(_session_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(kova_engine PRIVATE
  ${_session_dir}/chromium_process.cc
  ${_session_dir}/connection.cc
  ${_session_dir}/frame.cc
  ${_session_dir}/task_queue.cc
)
kova_test(engine_session_test
  SOURCES ${_session_dir}/chromium_process_test.cc ${_session_dir}/connection_test.cc
  LIBS kova_engine)
