# The engine's network parsers of outside input: URLs, Set-Cookie and Cookie headers, the cookie
# store file, server certificates (DER) and host mapping rules.
kova_fuzz(fuzz_engine_network SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_network_fuzz.cc LIBS kova_engine)
