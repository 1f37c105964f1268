# Byte-level tests of the schemas, one binary per schema library.
kova_test(proto_scene_test SOURCES scene_test.cc LIBS kova_proto_scene)
if(TARGET kova_proto_browser)
  kova_test(proto_browser_test SOURCES browser/browser_test.cc browser/ime_test.cc
            LIBS kova_proto_browser)
endif()
