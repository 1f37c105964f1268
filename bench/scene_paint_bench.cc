// A paint through the source window (BeginPaint, one Blit, EndPaint: lock, copy, unlock and one
// TargetBufferUpdated to a paired host) against a plain memcpy of the same bytes; the fixed
// cost of an empty paint against one bare socket write of a notification's size.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "ipc/client.h"
#include "proto/scene.pb.h"
#include "scene/scene_messages.h"
#include "scene/source.h"

namespace kova::scene {
namespace {

// A source paired with a bare in-process host, in a private runtime directory.
class PaintRig {
 public:
  PaintRig(uint32_t width, uint32_t height) {
    source_ = std::make_unique<SourceImpl>("Scene CEF v0.1", IPCTransformOptions{}, true);
    host_.reset(ipc::Client::Create(nullptr));
    host_->SetRawHandler([this](uint32_t, uint32_t messageId, const void* data, uint64_t size,
                                const ipc::Header&) {
      if (messageId == ToId(SceneMessageId::Connected)) {
        Connected step;
        step.ParseFromArray(data, static_cast<int>(size));
        if (step.step() == ToStep(ConnectedStep::Welcome)) {
          step.set_step(ToStep(ConnectedStep::Ready));
          host_->SendMessage(kSceneServiceId, 0, step, 0);
        }
      } else if (messageId == ToId(SceneMessageId::TargetBufferUpdated)) {
        ++updates_;
      }
      return true;
    });
    host_->Connect(source_->rendezvous().endpointUri().c_str(), [this](ipc::Client::State s) {
      if (s == ipc::Client::Connected) {
        Connected hello;
        hello.set_step(ToStep(ConnectedStep::Hello));
        host_->SendMessage(kSceneServiceId, 0, hello, 0);
      }
    }, nullptr);
    const uint64_t deadline = GetMonotonicTimeNs() + 5000000000ull;
    while (source_->rendezvous().state() != SceneRendezvous::State::Paired &&
           GetMonotonicTimeNs() < deadline) {
      source_->Update();
      host_->Poll(0, 0);
      SleepMs(1);
    }
    paired_ = source_->rendezvous().state() == SceneRendezvous::State::Paired;
    source_->CreateWindow(window_, {0, 0, static_cast<int32_t>(height), static_cast<int32_t>(width)}, 0);
    window_->CreateBuffer({width, height, width * 4});
  }

  ~PaintRig() {
    window_.reset();
    source_.reset();
    host_.reset();
  }

  bool ready() const {
    return dir_.valid() && paired_ && window_->buffer().data() != nullptr;
  }
  SourceWindowImpl& window() { return *window_; }
  void DrainHost() { host_->Poll(0, 0); }
  uint64_t updates() const { return updates_; }

 private:
  test_support::ScopedRuntimeDir dir_{"scene_bench."};
  std::unique_ptr<SourceImpl> source_;
  std::unique_ptr<ipc::Client> host_;
  std::shared_ptr<SourceWindowImpl> window_;
  bool paired_ = false;
  uint64_t updates_ = 0;
};

constexpr int32_t kFrameWidth = 1920;
constexpr int32_t kFrameHeight = 1080;

// Arguments: the painted rectangle's width and height inside a 1920x1080 window.
void BM_PaintThroughWindow(benchmark::State& state) {
  const int32_t width = static_cast<int32_t>(state.range(0));
  const int32_t height = static_cast<int32_t>(state.range(1));
  PaintRig rig(kFrameWidth, kFrameHeight);
  if (!rig.ready()) {
    state.SkipWithError("no paired source with a buffer");
    return;
  }
  std::vector<uint32_t> frame(static_cast<size_t>(kFrameWidth) * kFrameHeight, 0x80402010u);
  const SceneRect rect{0, 0, height, width};
  uint64_t paints = 0;
  for (auto _ : state) {
    rig.window().BeginPaint(frame.data(), kFrameWidth * 4);
    rig.window().Blit(rect, rect);
    rig.window().EndPaint();
    // The host reads its notifications as it goes, so nothing piles up in the socket.
    if (++paints % 16 == 0) rig.DrainHost();
  }
  rig.DrainHost();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * width * height * 4);
}
// {0, 0} is the fixed cost of a paint: the buffer's lock and unlock and the one notification.
BENCHMARK(BM_PaintThroughWindow)->Args({kFrameWidth, kFrameHeight})->Args({100, 100})->Args({0, 0});

// The baseline: the same rows copied with memcpy between two plain buffers.
void BM_MemcpySameBytes(benchmark::State& state) {
  const int32_t width = static_cast<int32_t>(state.range(0));
  const int32_t height = static_cast<int32_t>(state.range(1));
  std::vector<uint32_t> from(static_cast<size_t>(kFrameWidth) * kFrameHeight, 0x80402010u);
  std::vector<uint32_t> to(from.size());
  for (auto _ : state) {
    if (width == kFrameWidth) {
      std::memcpy(to.data(), from.data(), from.size() * 4);
    } else {
      for (int32_t y = 0; y < height; ++y) {
        std::memcpy(&to[static_cast<size_t>(y) * kFrameWidth],
                    &from[static_cast<size_t>(y) * kFrameWidth], static_cast<size_t>(width) * 4);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * width * height * 4);
}
BENCHMARK(BM_MemcpySameBytes)->Args({kFrameWidth, kFrameHeight})->Args({100, 100});

// The baseline of the empty paint: one write of a TargetBufferUpdated frame's size (length,
// header and one rectangle) on a bare Unix socket pair, the reader draining every 16 writes as
// the host above does.
void BM_NotificationWrite(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return state.SkipWithError("socketpair");
  }
  char frame[40] = {};
  char in[40 * 16];
  uint64_t writes = 0;
  for (auto _ : state) {
    if (write(fds[0], frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) {
      state.SkipWithError("write");
      break;
    }
    if (++writes % 16 == 0) {
      size_t got = 0;
      while (got < sizeof in) {
        const ssize_t n = read(fds[1], in + got, sizeof in - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    }
  }
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_NotificationWrite);

}  // namespace
}  // namespace kova::scene

BENCHMARK_MAIN();
