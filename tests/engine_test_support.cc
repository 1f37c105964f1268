/*
 * Turns the engine's callbacks into plain records that a test can poll, and runs the engine's life
 * around each test. SetUp() prepares directories, page server and client but leaves the engine
 * off, so a test registers its pages, calls StartEngine() and then Open(). From there PumpUntil()
 * drives the message loop while callbacks fill the RecordingClient, whose fields the test's
 * condition reads. TearDown() stops the engine before releasing what it was using.
 */
#include "engine_test_support.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "tests/support/process_memory.h"

namespace kova::engine::testing_support {

void RecordingClient::OnPaint(CefRefPtr<CefBrowser>, cef_paint_element_type_t type,
                              const RectList& dirty, const void* buffer, int w, int h) {
  // A failed ASSERT returns from this function at once, so a rejected frame is neither stored in
  // paint_rects nor counted in paints.
  ASSERT_EQ(type, PET_VIEW);
  if (w != paint_width || h != paint_height) {
    // A new size changes the row length, which makes the old bytes useless. Zeroing them leaves
    // any area the new frame does not report at 0, visible to the pixel checks.
    pixels.assign(static_cast<size_t>(w) * h * 4, 0);
    paint_width = w, paint_height = h;
  }
  // Only the dirty rectangles are copied, as a real consumer does: a missing rectangle shows up
  // as stale pixels in the checks.
  const auto* source = static_cast<const uint8_t*>(buffer);
  for (const CefRect& r : dirty) {
    ASSERT_GE(r.x, 0);
    ASSERT_GE(r.y, 0);
    ASSERT_LE(r.x + r.width, w);
    ASSERT_LE(r.y + r.height, h);
    for (int row = r.y; row < r.y + r.height; ++row) {
      // Source and copy are both packed at w * 4 bytes per row, so one offset serves both. In a
      // 640 wide frame, (300, 200) is at (200 * 640 + 300) * 4 = 513200.
      const size_t offset = (static_cast<size_t>(row) * w + r.x) * 4;
      std::memcpy(pixels.data() + offset, source + offset, static_cast<size_t>(r.width) * 4);
    }
  }
  paint_rects.push_back(dirty);
  ++paints;
}

uint32_t RecordingClient::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= paint_width || y >= paint_height) return 0xDEADBEEF;
  uint32_t value;
  std::memcpy(&value, pixels.data() + (static_cast<size_t>(y) * paint_width + x) * 4, 4);
  return value;  // little endian: 0xAARRGGBB
}

bool RecordingClient::HasConsole(const std::string& text) const {
  for (const auto& line : console) {
    if (line == text) return true;
  }
  return false;
}

bool RecordingClient::HasLoad(const std::string& kind, int code) const {
  for (const auto& load : loads) {
    if (load.kind == kind && load.code == code) return true;
  }
  return false;
}

// The condition is tested before the deadline, so one that already holds succeeds without pumping,
// and one met by the last pump still counts. The cast comes before the multiplication because
// 10000 ms is 10^10 ns, too large for 32 bits.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  const uint64_t deadline = kova::GetMonotonicTimeNs() + static_cast<uint64_t>(timeout_ms) * 1000000;
  while (!done()) {
    if (kova::GetMonotonicTimeNs() > deadline) return false;
    CefDoMessageLoopWork();
    kova::SleepMs(1);
  }
  return true;
}

void PumpFor(int milliseconds) {
  PumpUntil([] { return false; }, milliseconds);
}

void EngineTest::SetUp() {
  runtime_ = std::make_unique<test_support::ScopedRuntimeDir>("kova-e2e-run-");
  profile_ = std::make_unique<test_support::ScopedTempDir>("kova-e2e-profile-");
  ASSERT_TRUE(runtime_->valid());
  ASSERT_TRUE(profile_->valid());
  runtime_dir_ = runtime_->path();
  profile_dir_ = profile_->path();
  server_ = std::make_unique<TestServer>();
  ASSERT_GT(server_->port(), 0);
  client_ = new RecordingClient();
}

bool EngineTest::StartEngine(CefRefPtr<CefApp> app) {
  CefSettings settings;
  settings.cache_path = profile_dir_;
  if (!binary_.empty()) settings.browser_subprocess_path = binary_;
  CefMainArgs args;
  return CefInitialize(args, settings, app, nullptr);
}

void EngineTest::TearDown() {
  // Must come first: the engine may still use the client, the server's pages and the profile
  // directory until it has shut down.
  CefShutdown();
  client_ = nullptr;
  server_.reset();
  profile_.reset();
  runtime_.reset();
}

CefRefPtr<CefBrowser> EngineTest::Open(const std::string& url, bool transparent,
                                       CefRefPtr<RecordingClient> client,
                                       const CefBrowserSettings& settings) {
  if (!client) client = client_;
  CefWindowInfo info;
  // Windowless with no parent window, so frames reach the client through OnPaint().
  info.SetAsWindowless(0, transparent);
  return CefBrowserHost::CreateBrowserSync(info, client.get(), url, settings, nullptr);
}

bool EngineTest::WaitLoaded(RecordingClient* client, size_t previous_loads, int timeout_ms) {
  return PumpUntil(
      [&] {
        // Pass the size of loads from before the navigation as previous_loads, so that older
        // records cannot end the wait. An error ends it too; HasLoad() tells the outcomes apart.
        for (size_t i = previous_loads; i < client->loads.size(); ++i) {
          if (client->loads[i].kind == "end" || client->loads[i].kind == "error") return true;
        }
        return false;
      },
      timeout_ms);
}

std::vector<int> ChildProcesses() {
  const std::multimap<pid_t, pid_t> all = kova::test_support::ChildrenByParent();
  std::vector<int> children;
  // The map goes from parent to child, so this range holds direct children only, not their own
  // children, and is empty if there are none.
  const auto [first, last] = all.equal_range(getpid());
  for (auto it = first; it != last; ++it) children.push_back(it->second);
  return children;
}

}  // namespace kova::engine::testing_support
