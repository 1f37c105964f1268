# IPC endpoints over the pipe transport against a plain socketpair, between two processes.
kova_bench(ipc_pipe_bench SOURCES ipc_pipe_bench.cc LIBS kova_ipc kova_base_testing)
