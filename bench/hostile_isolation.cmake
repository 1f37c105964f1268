# Window B beside a hostile window A (a script that never yields, a document of a million nodes)
# against B beside an idle A, in the same run: B's frame rate and the time its next page takes to
# run its first script and finish loading, as ratios.
find_package(OpenSSL REQUIRED)
kova_bench(hostile_isolation_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_isolation_bench.cc
  LIBS kova_browser_session kova_engine OpenSSL::SSL OpenSSL::Crypto)
add_dependencies(hostile_isolation_bench browser_source)
target_compile_definitions(hostile_isolation_bench PRIVATE
  KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
