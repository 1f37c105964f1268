# Reading the server registry.
kova_bench(bench_registry SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_bench.cc
           LIBS kova_ipc_server_list kova_base_testing)
