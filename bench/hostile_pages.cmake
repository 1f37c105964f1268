# Window B's frame rate and load time beside a window A that floods the process (console lines,
# host calls, window.open), against A idle, through the whole system.
find_package(OpenSSL REQUIRED)
kova_bench(hostile_pages_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_pages_bench.cc
  LIBS kova_browser_session kova_engine OpenSSL::SSL OpenSSL::Crypto)
add_dependencies(hostile_pages_bench browser_source)
target_compile_definitions(hostile_pages_bench PRIVATE
  KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
