# The request, response and certificate records behind the API's classes, and the net error
# codes of the protocol's error texts: plain values the network and page concerns share.
set(_net_dir ${CMAKE_CURRENT_LIST_DIR})
kova_engine_library(kova_engine_net FOLDER net
  SOURCES ${_net_dir}/net_error.cc ${_net_dir}/network_objects.cc
  DEPS kova_engine_api)
kova_test(engine_net_test SOURCES ${_net_dir}/network_objects_test.cc LIBS kova_engine_net)
