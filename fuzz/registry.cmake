# The registry block's reader.
kova_fuzz(fuzz_registry_block SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_block_fuzz.cc
          LIBS kova_ipc_server_list)
