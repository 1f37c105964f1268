# Base library: pixel copy and formatting against their libc baselines, and the hash.
kova_bench(base_bench SOURCES base_bench.cc LIBS kova_base)
