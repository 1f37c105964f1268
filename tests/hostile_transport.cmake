# The browser process against a hostile host on the transport: split and garbled frames, a host
# that stops reading, a host killed while it holds a buffer's mutex, a second host, hosts that
# vanish mid-handshake. Not labelled engine, so the sanitizer build runs it too.
kova_test(hostile_transport_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_transport_e2e_test.cc
  LIBS kova_browser_session
  LABELS hostile
  DEPENDS browser_source
  DEFINES KOVA_BROWSER_SOURCE="$<TARGET_FILE:browser_source>")
