# The engine (start, shutdown, task posting) and each browser's target session.
set(_browser_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(kova_engine PRIVATE
  ${_browser_dir}/browser_impl.cc
  ${_browser_dir}/child_targets.cc
  ${_browser_dir}/engine.cc
  ${_browser_dir}/instance_pool.cc
)
kova_test(engine_placement_test
  SOURCES ${_browser_dir}/instance_pool_test.cc
  LIBS kova_engine)
