# The engine's network side against local HTTP and HTTPS servers.
find_package(OpenSSL REQUIRED)
kova_test(engine_network_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test_support.cc
          ${CMAKE_CURRENT_LIST_DIR}/engine_network_e2e_test.cc
  LIBS kova_engine kova_base_testing PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
  LABELS engine)
