// EndPaint to the host's update callback.
//
// In one process, both ends pumped by this thread: the cost of the message a paint adds
// (unlock, serialise, frame, socket write, poll, read, parse, dispatch) without scheduling.
// Across processes: the test source program paints its CLOCK_MONOTONIC reading into the
// buffer just before EndPaint; the host, pumping without sleeping, takes the difference at
// its callback. The baseline writes and reads a frame of the same size on a bare Unix socket
// pair.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "scene/source.h"
#include "tests/scene_test_pattern.h"
#include "tools/scene_host/host.h"
#include "tools/scene_host/source_process.h"

namespace {

using kova::scene::SceneRect;
using kova::scene_host::Host;
using kova::scene_host::HostWindow;

class CountingListener : public kova::scene_host::HostListener {
 public:
  void OnBufferUpdated(const HostWindow&) override { ++updates; }
  uint64_t updates = 0;
};

// A fresh runtime directory for the run, removed at exit.
struct RuntimeDirectory : kova::test_support::ScopedRuntimeDir {
  RuntimeDirectory() : ScopedRuntimeDir("scene_host_bench.") {}
};

bool PumpUntil(Host& host, kova::scene::SourceImpl& source, const std::function<bool()>& done) {
  const uint64_t deadline = kova::GetMonotonicTimeNs() + 10ull * 1000000000;
  while (kova::GetMonotonicTimeNs() < deadline) {
    source.Update();
    host.Update();
    if (done()) return true;
  }
  return false;
}

void BM_EndPaintToHostUpdate(benchmark::State& state) {
  RuntimeDirectory dir;
  CountingListener listener;
  auto host = Host::Create(kova::scene_host::HostOptions{}, &listener);
  if (!host) return state.SkipWithError("host not created");
  auto source = std::make_unique<kova::scene::SourceImpl>("Scene CEF v0.1",
                                                          kova::scene::IPCTransformOptions{}, true);
  if (!PumpUntil(*host, *source, [&] { return host->IsPaired(); })) {
    return state.SkipWithError("no pairing");
  }
  const int32_t width = 1920, height = 1080;
  std::shared_ptr<kova::scene::SourceWindowImpl> window;
  source->CreateWindow(window, SceneRect{0, 0, height, width}, 0);
  window->CreateBuffer(kova::scene::ImageBufferHeader{1920, 1080, 1920 * 4});
  if (!PumpUntil(*host, *source, [&] {
        const auto& windows = host->windows();
        return !windows.empty() && windows.begin()->second.buffer;
      })) {
    return state.SkipWithError("no buffer");
  }
  std::vector<uint32_t> image(100 * 100, 0xFF336699u);
  const SceneRect rect{0, 0, 100, 100};
  for (auto _ : state) {
    window->BeginPaint(image.data(), 100 * 4);
    window->Blit(rect, rect);
    const auto start = std::chrono::steady_clock::now();
    const uint64_t before = listener.updates;
    window->EndPaint();
    while (listener.updates == before) host->Update();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  window.reset();
  source.reset();
}
BENCHMARK(BM_EndPaintToHostUpdate)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EndPaintToHostUpdateAcrossProcesses(benchmark::State& state) {
  RuntimeDirectory dir;
  CountingListener listener;
  auto host = Host::Create(kova::scene_host::HostOptions{}, &listener);
  if (!host) return state.SkipWithError("host not created");
  std::string error;
  auto source = kova::scene_host::SourceProcess::Start(
      KOVA_SCENE_TEST_SOURCE, {"--windows", "1", "--timeout", "600"}, &error);
  if (!source || !source->WaitForStartup(10000)) return state.SkipWithError("no source");
  if (!host->Run([&] { return host->IsPaired(); }, 10000)) return state.SkipWithError("no pairing");
  const SceneRect window{0, 0, 16, 16};
  host->SendSceneSetup(kova::scene_host::MakeSetupRequest("Scene CEF v0.1", window, window, false));
  const HostWindow* w = nullptr;
  if (!host->Run(
          [&] {
            const auto& windows = host->windows();
            if (!windows.empty() && windows.begin()->second.buffer) w = &windows.begin()->second;
            return w != nullptr;
          },
          10000)) {
    return state.SkipWithError("no buffer");
  }
  kova::scene_host::HostInputEvent key;
  key.type = static_cast<int32_t>(kova::scene::InputEventType::KeyDown);
  key.code = kova::scene_test::kKeyStamp;
  std::vector<uint32_t> pixels;
  for (auto _ : state) {
    const uint64_t before = listener.updates;
    host->SendInputEvent(w->windowId, key);
    const uint64_t deadline = kova::GetMonotonicTimeNs() + 10ull * 1000000000;
    while (listener.updates == before && kova::GetMonotonicTimeNs() < deadline) host->Update();
    const uint64_t arrived = kova::GetMonotonicTimeNs();
    if (listener.updates == before || !w->buffer->ReadPixels(nullptr, &pixels)) {
      return state.SkipWithError("no update");
    }
    const uint64_t painted = uint64_t{pixels[0]} | uint64_t{pixels[1]} << 32;
    state.SetIterationTime(static_cast<double>(arrived - painted) * 1e-9);
  }
  host->SendQuit();
  host->Run([&] { return source->HasExited(); }, 5000);
}
BENCHMARK(BM_EndPaintToHostUpdateAcrossProcesses)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same one-way trip for raw bytes: one write of a frame's size and one read of it.
void BM_SocketPairBaseline(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return state.SkipWithError("socketpair");
  // A TargetBufferUpdated frame with one rectangle: length byte, header and payload.
  char frame[40] = {};
  char in[64];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (write(fds[0], frame, sizeof(frame)) != sizeof(frame)) return state.SkipWithError("write");
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof(frame))) {
      const ssize_t n = read(fds[1], in, sizeof(in));
      if (n <= 0) return state.SkipWithError("read");
      got += n;
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_SocketPairBaseline)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
