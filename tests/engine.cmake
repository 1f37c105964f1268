# Engine end-to-end tests against Chromium and local servers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

kova_test(engine_e2e_test
  SOURCES engine_test_support.cc engine_paint_e2e_test.cc engine_input_e2e_test.cc
          engine_browser_e2e_test.cc
  LIBS kova_engine PkgConfig::HTTPLIB
  LABELS engine)
