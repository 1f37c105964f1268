#pragma once

// Shared by the benchmarks that drive the engine against Chromium: pumping the engine's UI
// queue, and a page server on loopback.

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "engine/cef_app.h"

namespace kova::bench {

// Runs the engine's UI work until `done` holds or `timeout_ms` passes, sleeping `sleep_ms`
// between passes: 0 keeps latency figures low, 1 keeps the pump's own CPU out of CPU figures.
inline bool PumpEngine(const std::function<bool()>& done, int timeout_ms, int sleep_ms) {
  const uint64_t deadline = GetMonotonicTimeNs() + static_cast<uint64_t>(timeout_ms) * 1000000;
  while (!done()) {
    if (GetMonotonicTimeNs() > deadline) return false;
    CefDoMessageLoopWork();
    SleepMs(sleep_ms);
  }
  return true;
}

// An HTTP server on 127.0.0.1 at a port the system picks: add handlers to `server`, then Start.
class LoopbackServer {
 public:
  ~LoopbackServer() {
    if (!thread_.joinable()) return;
    server.stop();
    thread_.join();
  }
  // False when no port could be bound.
  bool Start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() before the listener loop runs would be lost: wait (bounded) until it runs.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) SleepMs(1);
    return true;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server;

 private:
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kova::bench
