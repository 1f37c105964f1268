# Frames, endpoints and transports of the IPC library.
add_library(kova_ipc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ipc_log.cc
  ${CMAKE_CURRENT_LIST_DIR}/frame.cc
  ${CMAKE_CURRENT_LIST_DIR}/posix_error.cc
  ${CMAKE_CURRENT_LIST_DIR}/send_queue_posix.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/named_pipe_posix.cc
  ${CMAKE_CURRENT_LIST_DIR}/tcp_posix.cc
  ${CMAKE_CURRENT_LIST_DIR}/client.cc
  ${CMAKE_CURRENT_LIST_DIR}/server.cc)
target_link_libraries(kova_ipc PUBLIC kova_proto_ipc kova_ipc_runtime kova_ipc_server_list kova_base)

kova_test(ipc_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/frame_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/transport_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/endpoint_test.cc
  LIBS kova_ipc_testing)
