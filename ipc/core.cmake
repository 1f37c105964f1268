# Frames, endpoints and transports of the IPC library.
add_library(kova_ipc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ipc_log.cc
  ${CMAKE_CURRENT_LIST_DIR}/frame.cc)
target_link_libraries(kova_ipc PUBLIC kova_proto_ipc kova_ipc_runtime kova_base)
