# Request control of a target session (requests, resource handlers, the certificate gate),
# the cookie policy, certificates, URL parsing.
find_package(OpenSSL REQUIRED)
set(_network_dir ${CMAKE_CURRENT_LIST_DIR})
kova_engine_library(kova_engine_network FOLDER network
  SOURCES
    ${_network_dir}/certificate_gate.cc
    ${_network_dir}/cookie_jar.cc
    ${_network_dir}/cookie_policy.cc
    ${_network_dir}/network_cookies.cc
    ${_network_dir}/network_interceptor.cc
    ${_network_dir}/network_tls.cc
    ${_network_dir}/network_url.cc
    ${_network_dir}/tcp_connect.cc
    ${_network_dir}/websocket_relay.cc
  DEPS kova_engine_net kova_engine_session kova_engine_json kova_base OpenSSL::SSL OpenSSL::Crypto)

find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB_NETWORK REQUIRED IMPORTED_TARGET cpp-httplib)
kova_test(engine_network_test
  SOURCES
    ${_network_dir}/network_url_test.cc
    ${_network_dir}/network_cookies_test.cc
    ${_network_dir}/network_tls_test.cc
    ${_network_dir}/websocket_relay_test.cc
  LIBS kova_engine PkgConfig::HTTPLIB_NETWORK)
