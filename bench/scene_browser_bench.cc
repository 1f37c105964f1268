// One pump of the browser source (Update) with many open windows of which none, or one, holds a
// report back, against the pump of the same source without windows: what the windows add to
// every turn of the main loop.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "scene/browser/browser_source.h"

namespace kova::scene::browser {
namespace {

// Arguments: open windows, and whether the first of them holds a scroll position back (its
// bound of a second is used up, so every pump offers it again).
void BM_BrowserSourcePump(benchmark::State& state) {
  test_support::ScopedRuntimeDir dir{"scene_browser_bench."};
  std::unique_ptr<BrowserSourceImpl> source = BrowserSource::Create("Scene CEF v0.1", IPCTransformOptions{});
  std::vector<std::shared_ptr<BrowserSourceWindow>> windows(static_cast<size_t>(state.range(0)));
  for (auto& window : windows) source->CreateWindow(window, {0, 0, 600, 800}, 0);
  if (state.range(1) != 0 && !windows.empty()) {
    for (uint32_t i = 0; i <= BrowserSourceWindowImpl::kScrollsPerSecond; ++i) {
      windows[0]->SendScrollPositionChange(i, 0);
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(source->Update());
  windows.clear();
}
BENCHMARK(BM_BrowserSourcePump)->Args({0, 0})->Args({64, 0})->Args({64, 1})->Args({256, 0});

}  // namespace
}  // namespace kova::scene::browser

BENCHMARK_MAIN();
