# The protocol's encodings: JSON reading with exact numbers and the JSON builder (headers only),
# and base64 (the encoding of the protocol's binary data).
set(_json_dir ${CMAKE_CURRENT_LIST_DIR})
kova_engine_library(kova_engine_json FOLDER json SOURCES ${_json_dir}/base64.cc)
# RapidJSON's in-situ parser is used on whole messages; its headers are Debian's.
target_compile_definitions(kova_engine_json PUBLIC RAPIDJSON_HAS_STDSTRING=1)
kova_test(engine_json_test SOURCES ${_json_dir}/base64_test.cc LIBS kova_engine_json)
