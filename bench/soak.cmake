# The soak: a thousand window lifetimes through the browser process, with two windows open
# throughout; descriptors, threads, PSS and runtime-directory entries of the process and of its
# whole tree must return to their start values. A plain program (run it by hand or from
# scripts/report), not a CI test.
kova_bench(soak
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak.cc
  LIBS kova_browser_session)
add_dependencies(soak browser_source)
target_compile_definitions(soak PRIVATE KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
