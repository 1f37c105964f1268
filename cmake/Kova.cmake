# Shared build helpers.
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(Threads REQUIRED)
# cpp-httplib: the loopback servers of the tests and benchmarks.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)

# kova_test(NAME SOURCES... LIBS lib... [LABELS label...] [DEPENDS target...] [DEFINES def...])
# One GoogleTest binary, registered case by case with CTest. DEPENDS names the programs the
# test starts (built before it); DEFINES are its compile definitions (their paths, say).
function(kova_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;LABELS;DEPENDS;DEFINES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  if(ARG_DEFINES)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  endif()
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  # A test that starts Chromium (labels engine and hostile) uses several cores; counting it as three keeps a parallel run
  # from starving the browsers (and their frame timing) on a loaded machine.
  set(processors 1)
  if("engine" IN_LIST labels OR "hostile" IN_LIST labels)
    set(processors 3)
  endif()
  # SERIAL: the binary's tests measure frame timing and run with no other test beside them.
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${labels}" TIMEOUT 300 PROCESSORS ${processors}
                                  RUN_SERIAL ${serial})
endfunction()

# kova_proto_library(NAME PROTOS...)
# Lite-runtime C++ for the given .proto files; generated headers are included as
# "proto/<path>.pb.h" relative to the build root.
function(kova_proto_library name)
  find_package(Protobuf REQUIRED)
  set(srcs)
  foreach(proto ${ARGN})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(out_cc ${CMAKE_BINARY_DIR}/${base}.pb.cc)
    set(out_h ${CMAKE_BINARY_DIR}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND protobuf::protoc --proto_path=${CMAKE_SOURCE_DIR} --cpp_out=${CMAKE_BINARY_DIR} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}")
    list(APPEND srcs ${out_cc})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf-lite)
  target_include_directories(${name} PUBLIC ${CMAKE_BINARY_DIR})
  # Generated code is not ours to keep warning-clean.
  target_compile_options(${name} PRIVATE -w)
endfunction()
