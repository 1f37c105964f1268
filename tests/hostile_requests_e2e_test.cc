// A hostile host against the real browser process: every request the process accepts (the scene
// messages, the browser and input-method requests), sent with random and boundary field values,
// plus unknown message ids and garbage payloads for known ones. After every batch the process
// must still run, still answer, and keep painting the good window opened before the storm; its
// memory must stay bounded while each batch sends megabytes of strings.
//
// Values come from a seeded generator: a failure names its seed (SCOPED_TRACE), and setting
// KOVA_HOSTILE_SEED to that number replays it. Each test has its own runtime directory, process
// and page server; every wait is bounded.

#include <stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/browser/browser.pb.h"
#include "proto/browser/browser_protocol.h"
#include "proto/browser/ime.pb.h"
#include "proto/browser/ime_protocol.h"
#include "proto/scene.pb.h"
#include "proto/scene_protocol.h"
#include "tests/browser_session.h"
#include "tests/support/process_memory.h"

namespace kova::browser_test {
namespace {

namespace browser = kova::scene::browser;
using browser::BrowserMessageId;
using kova::scene::IMEMessageId;
using kova::scene::SceneMessageId;

constexpr uint32_t kWait = 20000;
constexpr size_t kMiB = size_t{1} << 20;
// The good window and the pixel inside its animated box.
constexpr int32_t kGoodWidth = 320, kGoodHeight = 200;
constexpr uint32_t kBoxX = 20, kBoxY = 20;

template <typename E>
constexpr uint32_t Id(E id) {
  return static_cast<uint32_t>(id);
}

const std::map<std::string, std::string>& Pages() {
  static const std::map<std::string, std::string> pages = {
      {"/anim", R"page(<!DOCTYPE html><html><head><style>
        body { margin: 0; background: #fff; }
        @keyframes spin { from { background: #f00; } to { background: #00f; } }
        #box { position: absolute; left: 0; top: 0; width: 40px; height: 40px;
               animation: spin 0.4s infinite alternate linear; }
        </style></head><body><div id="box"></div></body></html>)page"},
      {"/green", R"page(<!DOCTYPE html><html>
        <body style="margin:0;background:#00ff00"></body></html>)page"},
      {"/text", R"page(<!DOCTYPE html><html><body style="margin:0">
        <input id="f" autofocus style="width:300px;height:30px">
        <div style="height:4000px"></div></body></html>)page"},
  };
  return pages;
}

// ---- Values ------------------------------------------------------------------------------------

// Random and boundary values from one seed.
class Hostile {
 public:
  explicit Hostile(uint64_t seed) : rng_(seed) {}

  uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool OneIn(uint64_t n) { return Below(n) == 0; }
  bool Bool() { return (rng_() & 1) != 0; }

  int32_t I32() {
    static constexpr int32_t kEdges[] = {0,         1,         -1,        INT32_MIN, INT32_MAX,
                                         INT32_MIN + 1, INT32_MAX - 1, 16384, 16385, -16384,
                                         1 << 30,   -(1 << 30)};
    switch (Below(3)) {
      case 0: return kEdges[Below(std::size(kEdges))];
      case 1: return static_cast<int32_t>(static_cast<uint32_t>(rng_()));
      default: return static_cast<int32_t>(Below(4001)) - 2000;
    }
  }

  uint32_t U32() {
    static constexpr uint32_t kEdges[] = {0, 1, 2, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu,
                                          0xFFFFFFFEu, 4096, 65536};
    switch (Below(3)) {
      case 0: return kEdges[Below(std::size(kEdges))];
      case 1: return static_cast<uint32_t>(rng_());
      default: return static_cast<uint32_t>(Below(2001));
    }
  }

  double Double() {
    static const double kEdges[] = {std::numeric_limits<double>::quiet_NaN(),
                                    -std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    0.0,
                                    -0.0,
                                    DBL_MAX,
                                    -DBL_MAX,
                                    DBL_MIN,
                                    std::numeric_limits<double>::denorm_min(),
                                    1e300,
                                    -1e300,
                                    2147483648.0,
                                    -2147483649.0,
                                    9.3e18};
    if (Bool()) return kEdges[Below(std::size(kEdges))];
    return (static_cast<double>(Below(20001)) - 10000.0) / 100.0;
  }

  float Float() {
    static const float kEdges[] = {std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   0.0f,
                                   -0.0f,
                                   -1.0f,
                                   FLT_MAX,
                                   -FLT_MAX,
                                   FLT_MIN,
                                   std::numeric_limits<float>::denorm_min(),
                                   1e30f,
                                   1000.1f,
                                   8.0f,
                                   1.0f};
    return kEdges[Below(std::size(kEdges))];
  }

  // A short string of one hostile kind: empty, text, invalid UTF-8, NULs and controls, quotes
  // and script closers, a lone surrogate, a few KiB of filler.
  std::string Text() {
    switch (Below(9)) {
      case 0: return std::string();
      case 1: return Word();
      case 2: {
        static const char* kInvalid[] = {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf0\x9f",
                                         "\xe2\x28\xa1", "\xf8\x88\x80\x80\x80", "\x80\x80"};
        std::string s = Word();
        for (int i = 0; i < 3; ++i) s += kInvalid[Below(std::size(kInvalid))];
        return s + Word();
      }
      case 3: return std::string("a\0b\nc\r\n\t\x1b\x7f", 10) + Word();
      case 4: return "\"'\\</script><!--${}`" + Word() + "\u2028\u2029";
      case 5: return Bytes(Below(64));
      case 6: return std::string(1 + Below(4096), static_cast<char>('a' + Below(26)));
      case 7: return "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + Word();  // valid, multi-byte
      default: return std::to_string(I32());
    }
  }

  std::string Word() {
    std::string s;
    const size_t n = 1 + Below(12);
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + Below(26));
    return s;
  }

  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

  // Garbage for a payload: random bytes, or bytes that look like a message and lie (a length
  // past the end, a wrong wire type, endless varints, groups nested past any limit).
  std::string Garbage() {
    switch (Below(6)) {
      case 0: return Bytes(Below(64));
      case 1: return Bytes(Below(65536));
      case 2: return std::string("\x0a\xff\xff\xff\xff\x0f", 6) + Bytes(Below(16));
      case 3: return std::string(11, '\xff');
      case 4: return std::string(20000, '\x0b');  // field 1, start group, nested 20,000 deep
      default: {
        std::string s;
        for (int i = 0; i < 8; ++i) {
          s += static_cast<char>((1 + Below(15)) << 3 | Below(8));
          s += Bytes(Below(4));
        }
        return s;
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Strings of 1 MiB and more, the same in every round (a request that stores its value, like a
// whitelist entry or page data, replaces an equal one instead of adding it).
struct BigStrings {
  std::string filler = std::string(kMiB, 'x');
  std::string invalidUtf8 = [] {
    std::string s;
    while (s.size() < kMiB) s += "\xff\xfe\xed\xa0\x80<\"\\";
    return s;
  }();
  std::string script = [] {
    std::string s = "javascript:";
    while (s.size() < kMiB) s += "void(0);";
    return s;
  }();
};

const BigStrings& Big() {
  static const BigStrings big;
  return big;
}

// Proportional set size (or, where the kernel has no rollup, resident set size) of a process
// in KiB; 0 when unreadable.
uint64_t ProcessMemoryKiB(pid_t pid) {
  int64_t kib = test_support::PssKiB(pid);
  if (kib < 0) kib = test_support::ResidentKiB(pid);
  return kib < 0 ? 0 : static_cast<uint64_t>(kib);
}

std::vector<uint64_t> Seeds() {
  if (const char* replay = getenv("KOVA_HOSTILE_SEED")) return {std::strtoull(replay, nullptr, 0)};
  return {1, 0x5eed5eed, 20261221};
}

// ---- The suite ---------------------------------------------------------------------------------

class HostileRequestsTest : public testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override {
    // A small allocator quarantine in a sanitizer build: freed megabytes must show as freed,
    // or the memory check would measure the quarantine.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    if (asan.find("quarantine_size_mb") == std::string::npos) {
      asan += (asan.empty() ? "" : ":") + std::string("quarantine_size_mb=8");
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }
    server_ = std::make_unique<PageServer>(Pages());
    ASSERT_NE(server_->port(), 0);
    SessionOptions options;
    options.program = KOVA_BROWSER_SOURCE;
    std::string error;
    ASSERT_TRUE(session_.Start(options, &error)) << error;
    session_.host()->SetMessageHandler(Id(BrowserMessageId::GetCookie),
                                       [this](const void*, uint64_t, uint32_t) { ++cookieAnswers_; });
    ASSERT_EQ(session_.SetupDefault(1280, 720), 200u);
    session_.Initialize(AllowAllUrlsInitialize());
    const uint32_t request = session_.SendCreateWindow(kGoodWidth, kGoodHeight);
    good_ = session_.WaitForWindow(request, kWait);
    ASSERT_NE(good_, 0u);
    const size_t from = session_.events().size();
    session_.Navigate(good_, server_->Url("/anim"));
    const int at = session_.WaitForLoad(good_, from, kWait, server_->Url("/anim"));
    ASSERT_GE(at, 0);
    ASSERT_EQ(session_.events()[at].a, browser::Finished);
  }

  void TearDown() override {
    if (session_.process() && !session_.process()->HasExited()) {
      // A clean end also lets a sanitizer build report leaks; the exit code shows them.
      EXPECT_EQ(session_.QuitAndWait(kWait), 0) << "the process did not end cleanly";
    }
  }

  // Sends `message` under `id` and counts its bytes.
  void Send(uint32_t id, const google::protobuf::MessageLite& message, uint32_t requestId = 0) {
    sentBytes_ += message.ByteSizeLong();
    session_.host()->Send(id, message, requestId);
    // Reading what the process sends keeps its queue short while the storm goes on.
    session_.host()->Update();
  }

  // Sends raw bytes as the payload of `id` (a message with nothing but unknown fields
  // serialises to exactly those bytes).
  void SendRaw(uint32_t id, const std::string& bytes) {
    kova::scene::Quit carrier;
    *carrier.mutable_unknown_fields() = bytes;
    Send(id, carrier);
  }

  // A window id for a window-bound request: mostly a storm window, else one that was closed,
  // one never opened, 0 or the largest id. Never the good window.
  uint32_t TargetWindow(Hostile& h) {
    switch (h.Below(6)) {
      case 0: return 0;
      case 1: return h.Bool() ? 0xFFFFFFFFu : 1000000u + static_cast<uint32_t>(h.Below(1000));
      case 2:
        if (!closed_.empty()) return closed_[h.Below(closed_.size())];
        [[fallthrough]];
      default:
        if (!storm_.empty()) {
          auto it = storm_.begin();
          std::advance(it, static_cast<long>(h.Below(storm_.size())));
          return *it;
        }
        return 0xFFFFFFF0u;
    }
  }

  // Window bounds: ordinary, empty, inverted or at the int32 edges.
  void Bounds(Hostile& h, int32_t* top, int32_t* left, int32_t* bottom, int32_t* right) {
    if (h.OneIn(3)) {
      *top = static_cast<int32_t>(h.Below(200));
      *left = static_cast<int32_t>(h.Below(200));
      *bottom = *top + 1 + static_cast<int32_t>(h.Below(300));
      *right = *left + 1 + static_cast<int32_t>(h.Below(300));
      return;
    }
    *top = h.I32();
    *left = h.I32();
    *bottom = h.I32();
    *right = h.I32();
  }

  // Buffer dimensions: zero, huge, pitch below width x 4, sizes whose product overflows, or
  // plausible ones.
  void Buffer(Hostile& h, browser::BufferDimensions* buffer) {
    const uint32_t w = h.OneIn(2) ? 1 + static_cast<uint32_t>(h.Below(400)) : h.U32();
    const uint32_t rows = h.OneIn(2) ? 1 + static_cast<uint32_t>(h.Below(400)) : h.U32();
    buffer->set_width(w);
    buffer->set_height(rows);
    switch (h.Below(4)) {
      case 0: buffer->set_pitch(w * 4); break;
      case 1: buffer->set_pitch(w * 4 - 1 - static_cast<uint32_t>(h.Below(4))); break;
      case 2: buffer->set_pitch(h.U32()); break;
      default: break;  // no pitch
    }
  }

  // A CreateWindow with hostile values; its window, when one comes, joins the storm windows.
  void CreateStormWindow(Hostile& h) {
    browser::CreateWindow m;
    int32_t top, left, bottom, right;
    Bounds(h, &top, &left, &bottom, &right);
    m.set_top(top);
    m.set_left(left);
    m.set_bottom(bottom);
    m.set_right(right);
    if (!h.OneIn(5)) Buffer(h, m.mutable_buffer());
    m.set_transparent(h.Bool());
    m.set_report_scroll(h.Bool());
    m.set_local_storage(h.Bool());
    if (h.OneIn(3)) {
      m.set_auxiliary_height(h.U32());
      m.set_auxiliary_url(h.OneIn(2) ? server_->Url("/green") : h.Text());
    }
    if (h.OneIn(2)) m.set_extra(h.Text());
    const uint32_t requestId = session_.host()->NextRequestId();
    pendingCreates_.insert(requestId);
    Send(Id(BrowserMessageId::CreateWindow), m, requestId);
  }

  // Takes the windows that came for storm CreateWindow requests into the storm set.
  void CollectStormWindows() {
    const auto& events = session_.events();
    for (; scanned_ < events.size(); ++scanned_) {
      const Event& e = events[scanned_];
      if (e.messageId == BrowserSession::kWindowCreated) {
        // Every window but the good one is a storm window, also one that came late.
        pendingCreates_.erase(e.requestId);
        if (e.windowId != good_) storm_.insert(e.windowId);
      } else if (e.messageId == BrowserSession::kWindowDestroyed) {
        storm_.erase(e.windowId);
      }
    }
  }

  // One request of kind `kind` with hostile values. Kinds 0..33 are the requests, 34 an
  // unknown id, 35 garbage under a known id.
  static constexpr int kKinds = 36;
  void SendOne(Hostile& h, int kind) {
    switch (kind) {
      case 0: {
        kova::scene::Disconnected m;
        if (h.Bool()) m.set_reason(h.I32());
        Send(Id(SceneMessageId::Disconnected), m);
        break;
      }
      case 1: {
        kova::scene::SceneSetupRequest m;
        m.set_source_name(h.OneIn(2) ? "Scene CEF v0.1" : h.Text());
        m.set_target_top(h.I32());
        m.set_target_left(h.I32());
        m.set_target_bottom(h.I32());
        m.set_target_right(h.I32());
        m.set_window_top(h.I32());
        m.set_window_left(h.I32());
        m.set_window_bottom(h.I32());
        m.set_window_right(h.I32());
        m.set_create_window(h.OneIn(4));
        for (uint64_t i = h.Below(4); i > 0; --i) m.add_pixel_formats(h.I32());
        m.set_buffer_modes(h.I32());
        m.set_limit(h.U32());
        m.set_device_scale_factor(h.Float());
        m.set_depth(h.I32());
        m.set_depth_per_component(h.I32());
        Send(Id(SceneMessageId::SceneSetupRequest), m, session_.host()->NextRequestId());
        break;
      }
      case 2: {
        kova::scene::TargetInputEvent m;
        m.set_type(h.OneIn(2) ? static_cast<int32_t>(h.Below(10)) : h.I32());
        m.set_extra(h.I32());
        m.set_code(h.I32());
        m.set_x(h.I32());
        m.set_y(h.I32());
        m.set_window_id(TargetWindow(h));
        m.set_modifiers(h.U32());
        m.set_character(h.U32());
        Send(Id(SceneMessageId::TargetInputEvent), m);
        break;
      }
      case 3: {
        kova::scene::TargetScreenInfoChanged m;
        m.set_device_scale_factor(h.Float());
        m.set_depth(h.I32());
        m.set_depth_per_component(h.I32());
        Send(Id(SceneMessageId::TargetScreenInfoChanged), m);
        break;
      }
      case 4: {
        kova::scene::TargetCoordinateSystem m;
        m.set_top(h.I32());
        m.set_left(h.I32());
        m.set_bottom(h.I32());
        m.set_right(h.I32());
        Send(Id(SceneMessageId::TargetCoordinateSystem), m);
        break;
      }
      case 5: {
        kova::scene::Focus m;
        m.set_focused(h.Bool());
        m.set_window_id(TargetWindow(h));
        Send(Id(SceneMessageId::Focus), m);
        break;
      }
      case 6: {
        // A handshake step out of turn; the process must not lose the pairing over it.
        kova::scene::Connected m;
        m.set_step(h.OneIn(2) ? static_cast<int32_t>(h.Below(5)) : h.I32());
        if (h.Bool()) m.set_extra(h.Text());
        Send(Id(SceneMessageId::Connected), m);
        break;
      }
      case 7: {
        browser::AddSSLCertificate m;
        m.set_subject_pattern(h.OneIn(3) ? std::string("([") + h.Word() : h.Text());
        Send(Id(BrowserMessageId::AddSSLCertificate), m);
        break;
      }
      case 8: {
        browser::AddSSLIssuer m;
        m.set_issuer_name(h.Text());
        Send(Id(BrowserMessageId::AddSSLIssuer), m);
        break;
      }
      case 9: {
        browser::Navigate m;
        if (h.Bool()) m.set_action(static_cast<browser::NavigateAction>(h.Below(5)));
        static const char* kUrls[] = {"about:blank", "data:text/html,<b>x</b>", "http://[::1",
                                      "ht!tp://x", "http://127.0.0.1:1/", "file:///nonexistent",
                                      "http://user:pw@127.0.0.1:1/?q#f", "javascript:void(0)"};
        switch (h.Below(4)) {
          case 0: m.set_url(kUrls[h.Below(std::size(kUrls))]); break;
          case 1: m.set_url(server_->Url("/text")); break;
          case 2: m.set_url(server_->Url("/") + h.Text()); break;
          default: m.set_url(h.Text()); break;
        }
        m.set_window_id(TargetWindow(h));
        Send(Id(BrowserMessageId::Navigate), m);
        break;
      }
      case 10: {
        browser::GetZoom m;
        if (h.Bool()) m.set_zoom_level(h.Double());
        m.set_window_id(TargetWindow(h));
        Send(Id(BrowserMessageId::GetZoom), m);
        break;
      }
      case 11: {
        browser::SetZoom m;
        m.set_zoom_level(h.Double());
        m.set_window_id(TargetWindow(h));
        Send(Id(BrowserMessageId::SetZoom), m);
        break;
      }
      case 12: {
        browser::ClearCookies m;
        m.set_delete_session_cookies(h.Bool());
        m.set_window_id(TargetWindow(h));
        Send(Id(BrowserMessageId::ClearCookies), m);
        break;
      }
      case 13: {
        browser::ClearCache m;
        m.set_window_id(TargetWindow(h));
        Send(Id(BrowserMessageId::ClearCache), m);
        break;
      }
      case 14: {
        browser::AddWhitelistEntry m;
        m.set_pattern(h.OneIn(3) ? std::string("(a+)+$|[") + h.Word() : h.Text());
        m.set_is_regex(h.Bool());
        m.set_permissions(h.U32());
        Send(Id(BrowserMessageId::AddWhitelistEntry), m);
        break;
      }
      case 15: {
        browser::RegisterJavaScriptFunction m;
        m.set_name(Pooled(h));
        m.set_flag(h.Bool());
        m.set_object_name(PooledObject(h));
        m.set_window_id(TargetWindow(h));
        Send(Id(BrowserMessageId::RegisterJavaScriptFunction), m);
        break;
      }
      case 16: {
        browser::JavaScriptFunctionResult m;
        m.set_callback_id(h.U32());
        static const char* kJson[] = {"{", "[1,2,", "{\"a\":}", "nul", "\"\\ud800\"", "1e999",
                                      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", "{\"a\":1,}"};
        m.set_result(h.Bool() ? std::string(kJson[h.Below(std::size(kJson))]) : h.Text());
        m.set_window_id(TargetWindow(h));
        m.set_is_json(h.Bool());
        Send(Id(BrowserMessageId::JavaScriptFunctionResult), m);
        break;
      }
      case 17: {
        browser::RegisterJavaScriptData m;
        m.set_name(Pooled(h));
        m.set_value(Pooled(h));
        m.set_flag(h.Bool());
        m.set_object_name(PooledObject(h));
        m.set_window_id(TargetWindow(h));
        Send(Id(BrowserMessageId::RegisterJavaScriptData), m);
        break;
      }
      case 18: CreateStormWindow(h); break;
      case 19: {
        browser::DestroyWindow m;
        m.set_window_id(TargetWindow(h));
        if (storm_.count(m.window_id())) closed_.push_back(m.window_id());
        Send(Id(BrowserMessageId::DestroyWindow), m);
        break;
      }
      case 20: {
        browser::GetCookie m;
        m.set_name(h.Text());
        m.set_url(h.OneIn(2) ? server_->Url("/") : h.Text());
        m.set_secure_only(h.Bool());
        if (h.Bool()) m.set_value(h.Text());
        Send(Id(BrowserMessageId::GetCookie), m);
        break;
      }
      case 21: {
        browser::SetCookie m;
        m.set_url(h.OneIn(2) ? server_->Url("/") : h.Text());
        m.set_name(h.Text());
        m.set_value(h.Text());
        m.set_domain(h.OneIn(2) ? "127.0.0.1" : h.Text());
        m.set_path(h.Text());
        m.set_expires(h.Double());
        m.set_http_only(h.Bool());
        m.set_secure(h.Bool());
        Send(Id(BrowserMessageId::SetCookie), m);
        break;
      }
      case 22: {
        browser::MoveWindow m;
        m.set_window_id(TargetWindow(h));
        int32_t top, left, bottom, right;
        Bounds(h, &top, &left, &bottom, &right);
        m.set_top(top);
        m.set_left(left);
        m.set_bottom(bottom);
        m.set_right(right);
        if (h.Bool()) Buffer(h, m.mutable_buffer());
        Send(Id(BrowserMessageId::MoveWindow), m);
        break;
      }
      case 23: {
        // Half of the extra headers go to the good window: its next load must still end.
        browser::AddHeader m;
        m.set_name(h.Text());
        m.set_value(h.Text());
        m.set_window_id(h.Bool() ? good_ : TargetWindow(h));
        if (m.window_id() == good_) goodHeaders_.insert(m.name());
        Send(Id(BrowserMessageId::AddHeader), m);
        break;
      }
      case 24: {
        browser::RemoveHeader m;
        m.set_name(h.Text());
        m.set_window_id(TargetWindow(h));
        Send(Id(BrowserMessageId::RemoveHeader), m);
        break;
      }
      case 25: {
        browser::SetScrollPosition m;
        if (h.Bool()) m.set_scroll_top(h.I32());
        if (h.Bool()) m.set_scroll_left(h.I32());
        m.set_window_id(TargetWindow(h));
        Send(Id(BrowserMessageId::SetScrollPosition), m);
        break;
      }
      case 26: {
        browser::SetAudioMuted m;
        m.set_window_id(TargetWindow(h));
        m.set_muted(h.Bool());
        Send(Id(BrowserMessageId::SetAudioMuted), m);
        break;
      }
      case 27: {
        browser::SetAudioVolume m;
        m.set_window_id(TargetWindow(h));
        m.set_volume(h.Double());
        Send(Id(BrowserMessageId::SetAudioVolume), m);
        break;
      }
      case 28: {
        kova::scene::IMEToggle m;
        m.set_enabled(h.Bool());
        m.set_window_id(TargetWindow(h));
        Send(Id(IMEMessageId::IMEToggle), m);
        break;
      }
      case 29: {
        kova::scene::IMESetComposition m;
        m.set_text(h.Text());
        m.set_underline_start(h.U32());
        m.set_underline_end(h.U32());
        m.set_selection_start(h.U32());
        m.set_selection_end(h.U32());
        m.set_underline_color(h.U32());
        m.set_underline_thick(h.Bool());
        m.set_window_id(TargetWindow(h));
        Send(Id(IMEMessageId::IMESetComposition), m);
        break;
      }
      case 30: {
        kova::scene::IMEConfirmComposition m;
        m.set_text(h.Text());
        m.set_range_start(h.U32());
        m.set_range_end(h.U32());
        m.set_keep_selection(h.Bool());
        m.set_window_id(TargetWindow(h));
        Send(Id(IMEMessageId::IMEConfirmComposition), m);
        break;
      }
      case 31: {
        kova::scene::IMECancelComposition m;
        m.set_window_id(TargetWindow(h));
        Send(Id(IMEMessageId::IMECancelComposition), m);
        break;
      }
      case 32: {
        // A source-to-host message sent the wrong way.
        static constexpr uint32_t kWrongWay[] = {3, 4, 5, 6, 7, 8, 10, 108, 109, 110, 111, 112,
                                                 113, 117, 128, 129, 132, 305, 306, 307, 308};
        SendRaw(kWrongWay[h.Below(std::size(kWrongWay))], h.Bool() ? h.Garbage() : "");
        break;
      }
      case 33: {
        // Page size and audio state come from the source only; a host's copy is noise.
        browser::PageSizeChange m;
        m.set_window_id(TargetWindow(h));
        m.set_width(h.I32());
        m.set_height(h.I32());
        Send(Id(BrowserMessageId::PageSizeChange), m);
        break;
      }
      case 34: {
        static constexpr uint32_t kUnknown[] = {14, 15, 16, 18, 99, 100, 133, 300, 309, 1000,
                                                0x7FFFFFFFu, 0xFFFFFFFFu};
        SendRaw(h.Bool() ? kUnknown[h.Below(std::size(kUnknown))] : h.U32(), h.Garbage());
        break;
      }
      default: {
        // Garbage under a known request id (Quit excepted: any payload that parses would end
        // the process, which is its contract).
        static constexpr uint32_t kKnown[] = {0,   1,   2,   9,   11,  13,  17,  101, 102, 103,
                                              104, 105, 106, 107, 114, 115, 116, 118, 119, 120,
                                              121, 122, 123, 124, 125, 126, 127, 130, 131, 301,
                                              302, 303, 304};
        uint32_t id = kKnown[h.Below(std::size(kKnown))];
        // Initialize restarts the engine and closes every window, the good one too; its
        // garbage goes through the Initialize test instead.
        if (id == Id(BrowserMessageId::Initialize)) id = Id(BrowserMessageId::Navigate);
        std::string bytes = h.Garbage();
        // Garbage that happens to parse as a request for the good window would be a request
        // the window must obey; such bytes lose their last byte until they name another.
        while (NamesGoodWindow(id, bytes)) bytes.pop_back();
        SendRaw(id, bytes);
        break;
      }
    }
  }

  // Whether `bytes` parse as message `id` and name the good window.
  bool NamesGoodWindow(uint32_t id, const std::string& bytes) const {
    auto names = [&](auto message) {
      return message.ParseFromString(bytes) && message.window_id() == good_;
    };
    switch (id) {
      case Id(SceneMessageId::TargetInputEvent): return names(kova::scene::TargetInputEvent());
      case Id(SceneMessageId::Focus): return names(kova::scene::Focus());
      case Id(BrowserMessageId::Navigate): return names(browser::Navigate());
      case Id(BrowserMessageId::GetZoom): return names(browser::GetZoom());
      case Id(BrowserMessageId::SetZoom): return names(browser::SetZoom());
      case Id(BrowserMessageId::ClearCookies): return names(browser::ClearCookies());
      case Id(BrowserMessageId::ClearCache): return names(browser::ClearCache());
      case Id(BrowserMessageId::RegisterJavaScriptFunction):
        return names(browser::RegisterJavaScriptFunction());
      case Id(BrowserMessageId::JavaScriptFunctionResult):
        return names(browser::JavaScriptFunctionResult());
      case Id(BrowserMessageId::RegisterJavaScriptData):
        return names(browser::RegisterJavaScriptData());
      case Id(BrowserMessageId::DestroyWindow): return names(browser::DestroyWindow());
      case Id(BrowserMessageId::MoveWindow): return names(browser::MoveWindow());
      case Id(BrowserMessageId::AddHeader): return names(browser::AddHeader());
      case Id(BrowserMessageId::RemoveHeader): return names(browser::RemoveHeader());
      case Id(BrowserMessageId::SetScrollPosition): return names(browser::SetScrollPosition());
      case Id(BrowserMessageId::SetAudioMuted): return names(browser::SetAudioMuted());
      case Id(BrowserMessageId::SetAudioVolume): return names(browser::SetAudioVolume());
      case Id(IMEMessageId::IMEToggle): return names(kova::scene::IMEToggle());
      case Id(IMEMessageId::IMESetComposition): return names(kova::scene::IMESetComposition());
      case Id(IMEMessageId::IMEConfirmComposition):
        return names(kova::scene::IMEConfirmComposition());
      case Id(IMEMessageId::IMECancelComposition):
        return names(kova::scene::IMECancelComposition());
      default: return false;
    }
  }

  // Names and values from a small fixed pool: page data and functions are kept for every later
  // page, so fresh ones each round would be growth the host asked for.
  std::string Pooled(Hostile& h) {
    static const std::string kPool[] = {"hostileA", "", "h\xff\xfe", "h\"'\\</script>",
                                        std::string(4096, 'n'), "\xed\xa0\x80",
                                        std::string("z\0z", 3), "constructor"};
    return kPool[h.Below(std::size(kPool))];
  }
  std::string PooledObject(Hostile& h) {
    static const std::string kPool[] = {"", "hostileObject", "h.o.s.t", "\xff\xfe",
                                        std::string(1024, 'o'), "a..b", "__proto__"};
    return kPool[h.Below(std::size(kPool))];
  }

  // The megabyte requests of a round: URLs and scripts, cookie values, headers, page data,
  // composition text, answers, patterns; all at a storm window or global.
  void SendBig(Hostile& h) {
    const BigStrings& big = Big();
    {
      browser::Navigate m;
      m.set_url(server_->Url("/") + big.filler);
      m.set_window_id(TargetWindow(h));
      Send(Id(BrowserMessageId::Navigate), m);
      m.set_url(big.script);
      m.set_window_id(TargetWindow(h));
      Send(Id(BrowserMessageId::Navigate), m);
    }
    {
      browser::SetCookie m;
      m.set_url(server_->Url("/"));
      m.set_name("big");
      m.set_value(h.Bool() ? big.filler : big.invalidUtf8);
      Send(Id(BrowserMessageId::SetCookie), m);
    }
    {
      browser::AddHeader m;
      m.set_name("X-Big");
      m.set_value(big.invalidUtf8);
      m.set_window_id(TargetWindow(h));
      Send(Id(BrowserMessageId::AddHeader), m);
    }
    {
      browser::RegisterJavaScriptData m;
      m.set_name("bigData");
      m.set_value(big.filler);
      m.set_object_name("hostileObject");
      m.set_window_id(TargetWindow(h));
      Send(Id(BrowserMessageId::RegisterJavaScriptData), m);
    }
    {
      browser::JavaScriptFunctionResult m;
      m.set_callback_id(h.U32());
      m.set_result(big.invalidUtf8);
      m.set_is_json(true);
      m.set_window_id(TargetWindow(h));
      Send(Id(BrowserMessageId::JavaScriptFunctionResult), m);
    }
    {
      kova::scene::IMESetComposition m;
      m.set_text(big.filler);
      m.set_selection_start(0xFFFFFFFFu);
      m.set_selection_end(0);
      m.set_window_id(TargetWindow(h));
      Send(Id(IMEMessageId::IMESetComposition), m);
    }
    {
      browser::AddWhitelistEntry m;
      m.set_pattern(big.filler);
      m.set_is_regex(true);
      m.set_permissions(0xFFFFFFFFu);
      Send(Id(BrowserMessageId::AddWhitelistEntry), m);
      browser::AddSSLCertificate c;
      c.set_subject_pattern(big.invalidUtf8);
      Send(Id(BrowserMessageId::AddSSLCertificate), c);
    }
    {
      browser::GetCookie m;
      m.set_name(big.filler);
      m.set_url(big.invalidUtf8);
      Send(Id(BrowserMessageId::GetCookie), m);
    }
  }

  // 10,000 whitelist entries, the same every time: regexes good and bad, plain patterns.
  void SendWhitelistFlood() {
    Hostile fixed(0x77);
    for (int i = 0; i < 10000; ++i) {
      browser::AddWhitelistEntry m;
      const std::string word = fixed.Word() + std::to_string(i);
      switch (i % 4) {
        case 0: m.set_pattern("^https?://" + word + "\\.test/"); m.set_is_regex(true); break;
        case 1: m.set_pattern("(" + word + "[" ); m.set_is_regex(true); break;
        case 2: m.set_pattern(word + ".example.invalid"); m.set_is_regex(false); break;
        default: m.set_pattern("(x+x+)+y" + word); m.set_is_regex(true); break;
      }
      m.set_permissions(static_cast<uint32_t>(fixed.U32()));
      Send(Id(BrowserMessageId::AddWhitelistEntry), m);
    }
  }

  // One batch: storm windows first, every request kind once, then `count` random ones and the
  // megabyte requests; at the end every storm window is destroyed again.
  void Storm(Hostile& h, int count, bool big) {
    for (int i = 0; i < 3; ++i) CreateStormWindow(h);
    // Let the windows arrive so that window-bound requests find open windows too.
    session_.Pump(
        [&] {
          CollectStormWindows();
          return pendingCreates_.empty();
        },
        5000);
    for (int kind = 0; kind < kKinds; ++kind) SendOne(h, kind);
    for (int i = 0; i < count; ++i) {
      SendOne(h, static_cast<int>(h.Below(kKinds)));
      if (i % 16 == 0) CollectStormWindows();
    }
    if (big) SendBig(h);
    DestroyStormWindows();
  }

  void DestroyStormWindows() {
    // Windows may still be arriving for the round's last CreateWindow requests.
    session_.Pump(
        [&] {
          CollectStormWindows();
          return pendingCreates_.empty();
        },
        5000);
    pendingCreates_.clear();
    for (uint32_t id : storm_) {
      browser::DestroyWindow m;
      m.set_window_id(id);
      Send(Id(BrowserMessageId::DestroyWindow), m);
      closed_.push_back(id);
    }
    session_.Pump(
        [&] {
          CollectStormWindows();
          return storm_.empty();
        },
        kWait);
    EXPECT_TRUE(storm_.empty()) << storm_.size() << " storm windows did not close";
  }

  // Loads the good window's page again: the load's status, or -1 when it did not end in time.
  int LoadGood() {
    const size_t from = session_.events().size();
    session_.Navigate(good_, server_->Url("/anim"));
    const int at = session_.WaitForLoad(good_, from, kWait, server_->Url("/anim"));
    return at < 0 ? -1 : session_.events()[at].a;
  }

  // The process lives, answers a set-up and loads, the good window's zoom, and the good window
  // still paints: the animated pixel changes.
  void ExpectServing(const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_FALSE(session_.process()->HasExited()) << "the browser process died";
    ASSERT_TRUE(session_.host()->IsPaired()) << "the pairing was lost";
    // A clean slate for the host's own state: target area and scale as at the start.
    session_.host()->SendScreenInfo(1.0f, 32, 8);
    EXPECT_EQ(session_.SetupDefault(1280, 720), 200u) << "no set-up answer";
    // A load with the storm's extra headers ends (whatever the server made of them); without
    // them the good window loads its page again.
    EXPECT_GE(LoadGood(), 0) << "a load of the good window with the storm's headers never ended";
    for (const std::string& name : goodHeaders_) {
      browser::RemoveHeader m;
      m.set_name(name);
      m.set_window_id(good_);
      Send(Id(BrowserMessageId::RemoveHeader), m);
    }
    goodHeaders_.clear();
    EXPECT_EQ(LoadGood(), static_cast<int>(browser::Finished)) << "the good window's page did not load";
    browser::GetZoom zoom;
    zoom.set_window_id(good_);
    const size_t from = session_.events().size();
    session_.Send(Id(BrowserMessageId::GetZoom), zoom);
    EXPECT_GE(session_.WaitForEvent(
                  from,
                  [&](const Event& e) {
                    return e.messageId == Id(BrowserMessageId::GetZoom) && e.windowId == good_;
                  },
                  kWait),
              0)
        << "no zoom answer for the good window";
    uint32_t first = 0, now = 0;
    ASSERT_TRUE(session_.Pump([&] { return session_.ReadPixel(good_, kBoxX, kBoxY, &first); },
                              kWait))
        << "the good window's buffer cannot be read";
    EXPECT_TRUE(session_.Pump(
        [&] { return session_.ReadPixel(good_, kBoxX, kBoxY, &now) && now != first; }, kWait))
        << "the good window stopped painting (pixel stays " << std::hex << first << ")";
  }

  RuntimeDirectory runtime_;
  std::unique_ptr<PageServer> server_;
  BrowserSession session_;
  uint32_t good_ = 0;
  std::set<std::string> goodHeaders_;  // extra header names sent for the good window
  std::set<uint32_t> storm_;
  std::vector<uint32_t> closed_;
  std::set<uint32_t> pendingCreates_;
  size_t scanned_ = 0;
  uint64_t sentBytes_ = 0;
  uint64_t cookieAnswers_ = 0;
};

// Every request with hostile values, in nine batches of megabytes with the 10,000 whitelist
// entries twice: the process lives, answers and keeps painting the good window after each
// batch, and its memory after six batches stays below what keeping their data would cost.
TEST_P(HostileRequestsTest, EveryRequestWithHostileValuesKeepsTheGoodWindowServedAndMemoryBounded) {
  const uint64_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: KOVA_HOSTILE_SEED=" +
               std::to_string(seed) + ")");
  Hostile h(seed);
  const pid_t pid = session_.process()->pid();

  // Warm-up: the whitelist flood and three full storms with the megabyte requests; whatever
  // stays after them (caches, pools, the allocator's high-water mark, the whitelist) is the
  // baseline.
  SendWhitelistFlood();
  for (int round = 0; round < 3; ++round) {
    Storm(h, 200, true);
    ExpectServing("after warm-up round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
  const uint64_t baseline = ProcessMemoryKiB(pid);
  ASSERT_GT(baseline, 0u);

  constexpr int kRounds = 6;
  const uint64_t sentBefore = sentBytes_;
  for (int round = 1; round <= kRounds; ++round) {
    Storm(h, 300, true);
    ExpectServing("after round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
  // The flood again: every entry is a duplicate now and must not be stored twice.
  SendWhitelistFlood();
  ExpectServing("after the second whitelist flood");
  if (HasFatalFailure()) return;

  const uint64_t sentKiB = (sentBytes_ - sentBefore) / 1024;
  const uint64_t after = ProcessMemoryKiB(pid);
  ASSERT_GT(sentKiB, uint64_t{kRounds} * 8 * 1024) << "the rounds sent less than planned";
  // Keeping one copy of what the rounds sent would grow memory by sentKiB (a kept string is
  // mostly kept twice: as received and converted); a quarter of it is room for allocator slack.
  EXPECT_LT(after, baseline + sentKiB * 3 / 4)
      << "memory grew from " << baseline << " KiB to " << after << " KiB while the rounds sent "
      << sentKiB << " KiB";
  std::printf("memory: %llu KiB after the warm-up, %llu KiB after %d rounds that sent %llu KiB\n",
              static_cast<unsigned long long>(baseline), static_cast<unsigned long long>(after),
              kRounds, static_cast<unsigned long long>(sentKiB));

  EXPECT_GT(cookieAnswers_, 0u) << "no cookie request was answered";
}

// Initialize restarts the engine and closes every window, so it has a test of its own: hostile
// settings (paths with NULs, newlines, invalid UTF-8 or a megabyte of text, extreme log levels
// and colours) and garbage, each followed by a window request; then a plain Initialize must
// bring up an engine whose new window paints. Paths stay inside the test's runtime directory.
TEST_P(HostileRequestsTest, HostileInitializeSettingsLeaveAnEngineThatAPlainOneRestores) {
  const uint64_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: KOVA_HOSTILE_SEED=" +
               std::to_string(seed) + ")");
  Hostile h(seed);
  auto path = [&] {
    std::string name = h.OneIn(4) ? Big().invalidUtf8 : h.Text();
    std::replace(name.begin(), name.end(), '/', '_');
    return runtime_.path() + "/" + name;
  };
  for (int i = 0; i < 6; ++i) {
    browser::Initialize m;
    if (h.Bool()) m.set_cache_path(path());
    if (h.Bool()) m.set_log_file(path());
    if (h.Bool()) m.set_cookie_storage_path(path());
    if (h.Bool()) m.set_locale(h.OneIn(4) ? Big().filler : h.Text());
    if (h.Bool()) m.set_log_level(h.U32());
    m.set_flag(h.Bool());
    m.set_allow_all_certificates(h.Bool());
    m.set_allow_all_urls(h.Bool());
    m.set_smooth_scrolling(h.Bool());
    if (h.Bool()) m.set_extra_text(h.Text());
    m.set_extra_value(h.U32());
    m.set_background_color(h.U32());
    if (h.Bool()) m.set_user_agent_product(h.OneIn(4) ? Big().invalidUtf8 : h.Text());
    m.set_system_flash(h.Bool());
    Send(Id(BrowserMessageId::Initialize), m);
    SendRaw(Id(BrowserMessageId::Initialize), h.Garbage());
    // A window asked for under these settings: it may come or not, but must not hurt.
    CreateStormWindow(h);
    session_.Pump([&] { return false; }, 300);
    ASSERT_FALSE(session_.process()->HasExited()) << "the browser process died";
  }
  DestroyStormWindows();
  session_.Initialize(AllowAllUrlsInitialize());
  const uint32_t request = session_.SendCreateWindow(kGoodWidth, kGoodHeight);
  good_ = session_.WaitForWindow(request, kWait);
  ASSERT_NE(good_, 0u) << "no window after a plain Initialize";
  const size_t from = session_.events().size();
  session_.Navigate(good_, server_->Url("/anim"));
  const int at = session_.WaitForLoad(good_, from, kWait, server_->Url("/anim"));
  ASSERT_GE(at, 0);
  EXPECT_EQ(session_.events()[at].a, browser::Finished);
  ExpectServing("after the plain Initialize");
}

// After two batches a navigation of the good window must paint the new page: the storm's load
// makes the engine's screencast stall across the document change now and then.
TEST_P(HostileRequestsTest, AfterTheStormANavigationOfTheGoodWindowPaints) {
  const uint64_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: KOVA_HOSTILE_SEED=" +
               std::to_string(seed) + ")");
  Hostile h(seed);
  SendWhitelistFlood();
  for (int round = 0; round < 2; ++round) {
    Storm(h, 300, true);
    ExpectServing("after round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
  const size_t from = session_.events().size();
  session_.Navigate(good_, server_->Url("/green"));
  const int at = session_.WaitForLoad(good_, from, kWait, server_->Url("/green"));
  ASSERT_GE(at, 0);
  EXPECT_EQ(session_.events()[at].a, browser::Finished);
  uint32_t pixel = 0;
  EXPECT_TRUE(session_.Pump(
      [&] { return session_.ReadPixel(good_, 100, 100, &pixel) && pixel == 0xFF00FF00u; }, kWait))
      << "the good window shows " << std::hex << pixel << " after navigating to green";
}

INSTANTIATE_TEST_SUITE_P(Seeds, HostileRequestsTest, testing::ValuesIn(Seeds()),
                         [](const testing::TestParamInfo<uint64_t>& info) {
                           return "seed_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace kova::browser_test
