// EndPaint to the host's update callback, both ends in this process and pumped by this thread:
// the figure is the cost of the message a paint adds (serialise, frame, socket write, poll,
// read, parse, dispatch), not scheduling between processes. The baseline writes and reads a
// frame of the same size on a bare Unix socket pair.

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "scene/source.h"
#include "tools/scene_host/host.h"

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
struct RuntimeDirectory {
  RuntimeDirectory() {
    char tmpl[] = "/tmp/scene_host_bench.XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
    setenv("HARROWEN_RUNTIME_DIR", path.c_str(), 1);
  }
  ~RuntimeDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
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
        const auto& windows = host->Windows();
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

// The same one-way trip for raw bytes: one write of a frame's size and one read of it.
void BM_SocketPairBaseline(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return state.SkipWithError("socketpair");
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
