// Window B beside a hostile window A, through the whole system (reference host -> browser
// process -> Chromium): B's frame rate (B animates every frame) and the time B's next page
// takes to run its first script and to have its bridge call reach the host, with A idle and
// with A flooding the process (console lines, host calls, window.open with and without an
// address), each case starting its own process. The report sets each hostile figure against the
// idle one of the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "tests/support/flood_pair.h"

namespace {

using kova::browser_test::FloodPair;

constexpr uint64_t kSettleMs = 2000;   // A's page loaded and (if hostile) flooding
constexpr uint64_t kMeasureMs = 3000;  // B's frames counted
constexpr uint64_t kLoadBoundMs = 20000;

const char* const kPaths[] = {"/idle", "/console", "/calls", "/open", "/open-blank"};

void BM_BesideA(benchmark::State& state) {
  const char* path = kPaths[state.range(0)];
  for (auto _ : state) {
    FloodPair pair;
    std::string error;
    if (!pair.Start(KOVA_BROWSER_SOURCE, &error) || !pair.Load(pair.b, "/b")) {
      state.SkipWithError(("no session: " + error).c_str());
      return;
    }
    if (!pair.StartFlood(path)) {
      state.SkipWithError("A's page did not load");
      return;
    }
    pair.BPaintsDuring(kSettleMs);
    const int64_t before = kova::browser_test::ResidentKiB(pair.pid);
    pair.peakKiB = before;
    const size_t paints = pair.BPaintsDuring(kMeasureMs);
    const auto [script, called] = pair.NavigateBAndTime(kLoadBoundMs);
    if (script == UINT64_MAX || called == UINT64_MAX) {
      state.SkipWithError("B's next page did not run or call within the bound");
      return;
    }
    state.counters["b_fps"] = static_cast<double>(paints) * 1000.0 / kMeasureMs;
    state.counters["b_first_script_ms"] = static_cast<double>(script);
    state.counters["b_bridge_call_ms"] = static_cast<double>(called);
    state.counters["growth_mb"] = static_cast<double>(pair.peakKiB - before) / 1024.0;
  }
}
BENCHMARK(BM_BesideA)
    ->ArgName("a")
    ->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
