# The engine layer against a real Chromium and local servers.
set(_engine_tests ${CMAKE_CURRENT_LIST_DIR})
kova_test(engine_e2e_test
  SOURCES ${_engine_tests}/engine_test_support.cc ${_engine_tests}/engine_paint_e2e_test.cc
          ${_engine_tests}/engine_input_e2e_test.cc ${_engine_tests}/engine_browser_e2e_test.cc
          ${_engine_tests}/engine_v8_e2e_test.cc
  LIBS kova_engine kova_base_testing PkgConfig::HTTPLIB
  LABELS engine)
