# The engine's network side: requests, resource handlers, cookies, certificates, URL parsing.
# Its sources join kova_engine (the core calls into them and they into the core).
find_package(OpenSSL REQUIRED)
set(_network_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(kova_engine PRIVATE
  ${_network_dir}/certificate_gate.cc
  ${_network_dir}/cookie_policy.cc
  ${_network_dir}/net_error.cc
  ${_network_dir}/cookie_jar.cc
  ${_network_dir}/network_cookie_manager.cc
  ${_network_dir}/network_cookies.cc
  ${_network_dir}/network_interceptor.cc
  ${_network_dir}/network_objects.cc
  ${_network_dir}/network_tls.cc
  ${_network_dir}/network_url.cc
)
target_link_libraries(kova_engine PUBLIC OpenSSL::SSL OpenSSL::Crypto)

find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB_NETWORK REQUIRED IMPORTED_TARGET cpp-httplib)
kova_test(engine_network_test
  SOURCES
    ${_network_dir}/network_url_test.cc
    ${_network_dir}/network_cookies_test.cc
    ${_network_dir}/network_objects_test.cc
    ${_network_dir}/network_tls_test.cc
  LIBS kova_engine PkgConfig::HTTPLIB_NETWORK)
