# The browser process through the whole system (reference host -> browser process -> Chromium)
# against the same Chromium driven directly over its DevTools pipe (a bare screencast loop), in
# the same run: frame rate into the host's buffer, CPU per delivered frame of the process tree,
# mouse-down to changed pixel, bytes copied against bytes changed, idle CPU, memory (PSS).
kova_bench(browser_host_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_host_bench.cc
  LIBS kova_browser_session kova_engine)
add_dependencies(browser_host_bench browser_source)
target_compile_definitions(browser_host_bench PRIVATE
  KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
