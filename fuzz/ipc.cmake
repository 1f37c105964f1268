# The IPC library's parsers of outside input.
kova_fuzz(fuzz_ipc_server_receive SOURCES ipc_server_receive_fuzz.cc LIBS kova_ipc_testing)
kova_fuzz(fuzz_ipc_parse_uri SOURCES ipc_parse_uri_fuzz.cc LIBS kova_ipc)
kova_fuzz(fuzz_ipc_client_receive SOURCES ipc_client_receive_fuzz.cc LIBS kova_ipc_testing)
