# JSON text from outside (host answers turned into page values, page call payloads).
kova_fuzz(fuzz_engine_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_json_fuzz.cc LIBS kova_engine)
