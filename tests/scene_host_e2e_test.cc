// The reference host against the test source program (tests/scene_test_source.cc) in a separate
// process, paired both ways: the host serving and the source joining it, and the source listed
// and the host joining it. Each test gets its own runtime directory, so registries, pipes and
// buffers of parallel tests never meet.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "ipc/server_list/server_list.h"
#include "proto/scene_protocol.h"
#include "scene/image_buffer.h"
#include "tests/scene_test_pattern.h"
#include "tools/scene_host/host.h"
#include "tools/scene_host/source_process.h"

// Drives a Host, a source child process and the command-line tool through complete sessions, then
// compares what reached the host with what the source was told to do. The fixture owns one host,
// one source and a Recorder that turns listener calls into a list of events. Host callbacks arrive
// while the host is pumped through Run or Update, so a test sends something, pumps until a
// condition holds, and then inspects events, windows, pixels or the source's log. Pairing comes
// first, then a scene set-up, and then work on windows and buffers. The log file is the view into
// the other process, and key events are the way to command it.
extern char** environ;

namespace kova::scene_host {
namespace {

using kova::ipc::ServerEntry;
using kova::ipc::ServerList;
using kova::scene::ImageBufferHeader;
using kova::scene::SceneRect;
using kova::scene_test::PatternPixel;
namespace pattern = kova::scene_test;

// Upper bound in milliseconds for the waits in this process. A wait normally ends as soon as its
// condition holds, so a large value costs time just when something fails.
constexpr uint32_t kWaitMs = 10000;
constexpr const char* kRegistry = "Scene 0.1_sb";
constexpr const char* kDomain = "Scene CEF v0.1";

// One flat record serves all callback kinds. Fields that a kind doesn't use keep their defaults,
// so a windowId of 0 means that the event names no window.
struct Event {
  std::string kind;
  uint32_t windowId = 0;
  uint32_t requestId = 0;
  int64_t value = 0;  // status, cursor, buffer size
  SceneRect bounds;
  std::vector<SceneRect> rects;
  std::string bufferName;
};

Event MakeEvent(std::string kind, uint32_t windowId = 0, uint32_t requestId = 0, int64_t value = 0,
                SceneRect bounds = {}) {
  Event e;
  e.kind = std::move(kind);
  e.windowId = windowId;
  e.requestId = requestId;
  e.value = value;
  e.bounds = bounds;
  return e;
}

// Records every listener call in arrival order.
class Recorder : public HostListener {
 public:
  void OnPaired() override { Add(MakeEvent("paired")); }
  void OnPeerLost() override { Add(MakeEvent("lost")); }
  void OnConnected(const kova::scene::Connected& m) override { connected.push_back(m); }
  void OnSetupReply(const kova::scene::SceneSetupReply& r, uint32_t requestId) override {
    Add(MakeEvent("reply", 0, requestId, r.status(), {r.top(), r.left(), r.bottom(), r.right()}));
  }
  void OnWindowCreated(const HostWindow& w, uint32_t requestId) override {
    Add(MakeEvent("created", w.windowId, requestId, 0, w.bounds));
  }
  void OnWindowDestroyed(uint32_t windowId, int32_t status) override {
    Add(MakeEvent("destroyed", windowId, 0, status));
  }
  void OnWindowUpdated(const HostWindow& w) override {
    Add(MakeEvent("updated", w.windowId, 0, 0, w.bounds));
  }
  void OnBufferCreated(const HostWindow& w) override {
    Event e = MakeEvent("buffer", w.windowId, 0, w.announcedBufferSize);
    e.bufferName = w.buffer ? w.buffer->name() : "";
    Add(e);
  }
  void OnBufferUpdated(const HostWindow& w) override {
    Event e = MakeEvent("paint", w.windowId);
    e.rects = w.dirtyRects;
    Add(e);
  }
  void OnCursorChanged(const HostWindow& w) override {
    Add(MakeEvent("cursor", w.windowId, 0, w.cursor));
  }

  // Window id 0 works as a wildcard and counts the kind over all windows. The comparison yields 0
  // or 1, which is added directly.
  size_t Count(const std::string& kind, uint32_t windowId = 0) const {
    size_t n = 0;
    for (const Event& e : events) n += e.kind == kind && (windowId == 0 || e.windowId == windowId);
    return n;
  }
  // The answer points into events, and a later callback may make that vector reallocate. Use it
  // before pumping the host again, or call Last again afterwards, as the wait conditions do on
  // each evaluation.
  const Event* Last(const std::string& kind) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->kind == kind) return &*it;
    }
    return nullptr;
  }

  // Nothing clears this list, so counts run over the whole life of the recorder. A test that pairs
  // twice therefore expects two "paired" events, and one that wants to start from zero uses a
  // second Recorder.
  std::vector<Event> events;
  std::vector<kova::scene::Connected> connected;

 private:
  void Add(Event e) { events.push_back(std::move(e)); }
};

// The answer points into the caller's vector, or is null if no name matches. Callers keep the
// result of Registry() in a named variable for this reason, because a temporary would be gone
// before the pointer is used.
const ServerEntry* FindEntry(const std::vector<ServerEntry>& entries, const std::string& name) {
  for (const ServerEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// A missing attribute reads as false, so an expectation of false doesn't tell an absent attribute
// from one that was set to false.
bool BoolAttr(const ServerEntry& e, const char* name) {
  auto it = e.attributes.find(name);
  return it != e.attributes.end() && it->second.GetBool();
}

std::string StringAttr(const ServerEntry& e, const char* name) {
  auto it = e.attributes.find(name);
  return it == e.attributes.end() ? "" : it->second.GetString();
}

class SceneHostE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.valid());
    dir_ = runtime_.base().path();
    logPath_ = dir_ + "/source.log";
  }

  void TearDown() override {
    host_.reset();
    source_.reset();
  }

  std::unique_ptr<SourceProcess> StartSource(std::vector<std::string> args) {
    // The log path is what connects the source to LogLines() and the helpers built on it. The
    // source also gets its own time limit.
    args.insert(args.end(), {"--log", logPath_, "--timeout", "60"});
    std::string error;
    auto process = SourceProcess::Start(KOVA_SCENE_TEST_SOURCE, args, &error);
    // This records a failure but still returns the null pointer, so callers assert on the result
    // before using it.
    EXPECT_TRUE(process) << error;
    return process;
  }

  std::unique_ptr<Host> MakeHost(PairingRole role, HostListener* listener,
                                 HostOptions options = {}) {
    // The role argument wins over whatever role the passed options hold.
    options.role = role;
    return Host::Create(options, listener);
  }

  // Pairs host_ and source_ in `role`: serving, the host is listed before the source starts;
  // joining, the source has listed itself (its start-up event) before the host looks.
  void Pair(PairingRole role, std::vector<std::string> sourceArgs, HostOptions options = {}) {
    if (role == PairingRole::kServe) {
      host_ = MakeHost(role, &recorder_, options);
      ASSERT_TRUE(host_);
      source_ = StartSource(sourceArgs);
      ASSERT_TRUE(source_);
      ASSERT_TRUE(source_->WaitForStartup(kWaitMs));
    } else {
      source_ = StartSource(sourceArgs);
      ASSERT_TRUE(source_);
      ASSERT_TRUE(source_->WaitForStartup(kWaitMs));
      host_ = MakeHost(role, &recorder_, options);
      ASSERT_TRUE(host_);
    }
    // In both roles the handshake still has to run after the two ends exist, and it advances while
    // Run pumps the host.
    ASSERT_TRUE(host_->Run([&] { return host_->IsPaired(); }, kWaitMs));
  }

  // Sends a set-up for `window` inside a 640 x 480 target and waits for its reply.
  void SetUpScene(const SceneRect& window, bool createWindow, uint32_t* requestId = nullptr) {
    // Rectangles are top, left, bottom, right, so 480 is the height and 640 the width. The request
    // id is handed back through a pointer because ASSERT macros need a function that returns void.
    const SceneRect target{0, 0, 480, 640};
    const uint32_t id =
        host_->SendSceneSetup(MakeSetupRequest(kDomain, target, window, createWindow));
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(host_->Run(
        [&] {
          // The id is compared as well, so a reply to an earlier set-up cannot end the wait.
          const Event* r = recorder_.Last("reply");
          return r && r->requestId == id;
        },
        kWaitMs));
    EXPECT_EQ(recorder_.Last("reply")->value, 200);
    if (requestId) *requestId = id;
  }

  // Waits until `count` windows have opened buffers; answers them in id order.
  std::vector<uint32_t> WaitForBuffers(size_t count) {
    std::vector<uint32_t> ids;
    host_->Run(
        [&] {
          ids.clear();
          for (const auto& [id, w] : host_->windows()) {
            if (w.buffer) ids.push_back(id);
          }
          return ids.size() >= count;
        },
        kWaitMs);
    return ids;
  }

  // The x and y of the event carry the command's arguments instead of a position. For example,
  // kKeyNewBuffer with 32 and 16 asks for a buffer of 32 by 16 pixels. The tests take a result of
  // 0 as success.
  uint32_t Key(uint32_t windowId, int32_t key, int32_t x = 0, int32_t y = 0) {
    HostInputEvent e;
    e.type = static_cast<int32_t>(kova::scene::InputEventType::KeyDown);
    e.code = key;
    e.x = x;
    e.y = y;
    return host_->SendInputEvent(windowId, e);
  }

  // Sends a cursor command to `windowId` and waits for it to come back: every message sent
  // before it has then been handled by the source.
  void Sync(uint32_t windowId, int32_t cursor) {
    // Pass a cursor value that this window has not reported yet. If its last reported cursor
    // already has that value and it was the latest window to report one, the condition holds at
    // once and nothing has been synchronised.
    ASSERT_EQ(Key(windowId, pattern::kKeyCursor, cursor), 0u);
    ASSERT_TRUE(host_->Run(
        [&] {
          const HostWindow* w = host_->FindWindow(windowId);
          return w && w->cursor == cursor && recorder_.Last("cursor") &&
                 recorder_.Last("cursor")->windowId == windowId;
        },
        kWaitMs));
  }

  std::vector<std::string> LogLines() {
    // The file is read from the start on each call, because the source keeps appending to it. A
    // file that doesn't exist yet gives an empty list.
    std::ifstream in(logPath_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool LogHas(const std::string& line) {
    for (const std::string& l : LogLines()) {
      if (l == line) return true;
    }
    return false;
  }

  // Pumps the host (if any) until the source's log holds `line`.
  bool WaitForLog(const std::string& line) {
    // The widening to 64 bits comes before the multiplication: 10000 ms becomes 10,000,000,000 ns,
    // which would overflow 32 bits.
    const uint64_t deadline = GetMonotonicTimeNs() + uint64_t{kWaitMs} * 1000000;
    while (GetMonotonicTimeNs() < deadline) {
      // The host must be pumped inside the loop, because the line waited for may depend on
      // messages that move when it runs. Tests that have reset host_ can still wait, since the
      // source runs on its own.
      if (host_) host_->Update();
      if (LogHas(line)) return true;
      usleep(1000);
    }
    return false;
  }

  // Pumps the host (if any) until the listing `uri` exists with "hasClient" `hasClient`.
  bool WaitForListing(const std::string& uri, bool hasClient) {
    const uint64_t deadline = GetMonotonicTimeNs() + uint64_t{kWaitMs} * 1000000;
    while (GetMonotonicTimeNs() < deadline) {
      if (host_) host_->Update();
      const std::vector<ServerEntry> entries = Registry();
      const ServerEntry* e = FindEntry(entries, uri);
      // A listing that is absent doesn't satisfy a wait for false. The entry has to exist, and
      // then a missing "hasClient" counts as false.
      if (e && BoolAttr(*e, "hasClient") == hasClient) return true;
      usleep(1000);
    }
    return false;
  }

  std::vector<ServerEntry> Registry() {
    // The list is opened anew on each call, so the answer is a snapshot of that moment and polling
    // callers must ask again.
    std::unique_ptr<ServerList> list(ServerList::Create(kRegistry));
    return list->GetServers();
  }

  // The pixels of `windowId`'s buffer as the host reads them.
  std::vector<uint32_t> Pixels(uint32_t windowId, ImageBufferHeader* header) {
    const HostWindow* w = host_->FindWindow(windowId);
    std::vector<uint32_t> pixels;
    // A failed read is reported without ending the test, and the vector may then be empty. Check
    // its size before indexing into it.
    if (!w || !w->buffer || !w->buffer->ReadPixels(header, &pixels))
      ADD_FAILURE() << "unreadable buffer";
    return pixels;
  }

  std::vector<std::string> FilesIn(const std::string& kind) {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a missing directory yields an empty iteration instead of an exception.
    // The order of the names is unspecified, so callers search or loop and don't rely on
    // positions.
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/run/" + kind, ec)) {
      names.push_back(e.path().filename());
    }
    return names;
  }

  kova::test_support::ScopedRuntimeDir runtime_{"scene_e2e.", "run"};
  std::string dir_;  // holds the runtime directory ("run") and the files of the test
  std::string logPath_;
  Recorder recorder_;
  std::unique_ptr<SourceProcess> source_;
  std::unique_ptr<Host> host_;
};

// Tests on this class run once for each PairingRole in the instantiation further down, and
// GetParam() tells which side is listed.
class BothRoles : public SceneHostE2ETest, public ::testing::WithParamInterface<PairingRole> {};

TEST_P(BothRoles, HandshakeSendsExtraAndUnknownFieldBack) {
  HostOptions options;
  options.connectedExtra = "abc";
  options.connectedUnknownFields = std::string("\x48\x4d", 2);  // field 9, varint 77
  Pair(GetParam(), {}, options);
  ASSERT_FALSE(recorder_.connected.empty());
  const kova::scene::Connected& back = recorder_.connected.back();
  // Serving, the host's Welcome comes back as Ready; joining, its Hello comes back as Welcome.
  EXPECT_EQ(back.step(), GetParam() == PairingRole::kServe ? 3 : 2);
  EXPECT_EQ(back.extra(), "abc");
  EXPECT_EQ(back.unknown_fields(), options.connectedUnknownFields);

  const std::vector<ServerEntry> entries = Registry();
  const ServerEntry* entry = FindEntry(entries, host_->endpointUri());
  ASSERT_TRUE(entry);
  EXPECT_EQ(StringAttr(*entry, "guid"), host_->guid());
  EXPECT_EQ(StringAttr(*entry, "domain"), kDomain);
  EXPECT_EQ(entry->pid,
            static_cast<uint32_t>(GetParam() == PairingRole::kServe ? getpid() : source_->pid()));
  EXPECT_EQ(BoolAttr(*entry, "hasSource"), GetParam() == PairingRole::kJoin);
  // Whoever is listed marks the listing taken once paired.
  EXPECT_TRUE(WaitForListing(host_->endpointUri(), true));
}

TEST_P(BothRoles, SetupWithCreateWindowAnswersAfterTheWindowCameAndWent) {
  Pair(GetParam(), {});
  const SceneRect window{10, 20, 110, 220};
  uint32_t requestId = 0;
  SetUpScene(window, true, &requestId);

  std::vector<const Event*> sequence;
  for (const Event& e : recorder_.events) {
    if (e.kind == "created" || e.kind == "destroyed" || e.kind == "reply") sequence.push_back(&e);
  }
  ASSERT_EQ(sequence.size(), 3u);
  EXPECT_EQ(sequence[0]->kind, "created");
  EXPECT_EQ(sequence[0]->requestId, requestId);
  EXPECT_EQ(sequence[0]->bounds, window);
  EXPECT_EQ(sequence[1]->kind, "destroyed");
  EXPECT_EQ(sequence[1]->windowId, sequence[0]->windowId);
  EXPECT_EQ(sequence[1]->value, 1);
  EXPECT_EQ(sequence[2]->kind, "reply");
  EXPECT_EQ(sequence[2]->requestId, requestId);
  EXPECT_EQ(sequence[2]->bounds, window);
  EXPECT_TRUE(host_->windows().empty());

  EXPECT_TRUE(LogHas("setup " + std::to_string(requestId) + " 1"));
}

TEST_P(BothRoles, HostNoticesReachTheSourceInOrder) {
  Pair(GetParam(), {});
  // The negative top checks that signed coordinates survive the trip to the other process.
  ASSERT_EQ(host_->SendCoordinateSystem(SceneRect{-5, 0, 480, 640}), 0u);
  ASSERT_EQ(host_->SendScreenInfo(1.5f, 24, 8), 0u);
  ASSERT_EQ(host_->SendDisconnected(7), 0u);
  // This notice was sent last, so its line marks the point where the two before it should already
  // be in the log.
  ASSERT_TRUE(WaitForLog("disconnected"));
  const std::vector<std::string> lines = LogLines();
  // Comparing exactly the last three lines checks the order and also that the source logged
  // nothing between the notices or after them.
  const std::vector<std::string> notices(lines.end() - 3, lines.end());
  EXPECT_EQ(notices,
            (std::vector<std::string>{"coords -5 0 480 640", "screen 1.5 24 8", "disconnected"}));
}

TEST_P(BothRoles, PaintOfThreeBlitsArrivesAsOneUpdateWithTheRightPixels) {
  Pair(GetParam(), {"--windows", "1"});
  const int32_t width = 64, height = 48;
  SetUpScene(SceneRect{0, 0, height, width}, false);
  const std::vector<uint32_t> ids = WaitForBuffers(1);
  ASSERT_EQ(ids.size(), 1u);
  const uint32_t id = ids[0];
  const HostWindow* w = host_->FindWindow(id);
  const uint32_t size = 12 + width * 4 * height;
  EXPECT_EQ(w->announcedBufferSize, size);
  EXPECT_EQ(w->buffer->name(), kova::scene::ImageBufferName(host_->guid(), id, size));
  ImageBufferHeader header;
  std::vector<uint32_t> before = Pixels(id, &header);
  EXPECT_EQ(header, (ImageBufferHeader{64, 48, 256}));
  EXPECT_EQ(before, std::vector<uint32_t>(width * height, 0u));  // a new buffer is zero-filled

  const uint32_t seed = 5;
  ASSERT_EQ(Key(id, pattern::kKeyPaint, seed), 0u);
  ASSERT_TRUE(host_->Run([&] { return host_->FindWindow(id)->updateCount >= 1; }, kWaitMs));
  Sync(id, 2);
  w = host_->FindWindow(id);
  EXPECT_EQ(w->updateCount, 1u);
  const auto blits = pattern::PaintBlits(width, height);
  ASSERT_EQ(w->dirtyRects.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(w->dirtyRects[i], blits[i].dst) << "rect " << i;

  const std::vector<uint32_t> pixels = Pixels(id, &header);
  std::vector<uint32_t> expected(width * height, 0u);
  for (const auto& b : blits) {
    for (int32_t y = 0; y < b.src.bottom - b.src.top; ++y) {
      for (int32_t x = 0; x < b.src.right - b.src.left; ++x) {
        expected[(b.dst.top + y) * width + b.dst.left + x] =
            PatternPixel(b.src.left + x, b.src.top + y, seed);
      }
    }
  }
  EXPECT_EQ(pixels, expected);
}

TEST_P(BothRoles, SetBoundsKeepsTheBufferAndANewBufferGetsANewName) {
  Pair(GetParam(), {"--windows", "1", "--autopaint"});
  SetUpScene(SceneRect{0, 0, 48, 64}, false);
  const std::vector<uint32_t> ids = WaitForBuffers(1);
  ASSERT_EQ(ids.size(), 1u);
  const uint32_t id = ids[0];
  ASSERT_TRUE(host_->Run([&] { return host_->FindWindow(id)->updateCount >= 1; }, kWaitMs));
  const std::string firstName = host_->FindWindow(id)->buffer->name();

  ASSERT_EQ(Key(id, pattern::kKeyMove, 7, 9), 0u);
  ASSERT_TRUE(host_->Run([&] { return recorder_.Count("updated", id) == 1; }, kWaitMs));
  EXPECT_EQ(recorder_.Last("updated")->bounds, (SceneRect{9, 7, 57, 71}));
  EXPECT_EQ(host_->FindWindow(id)->bounds, (SceneRect{9, 7, 57, 71}));
  ASSERT_EQ(Key(id, pattern::kKeyFullPaint, 3), 0u);
  ASSERT_TRUE(host_->Run([&] { return host_->FindWindow(id)->updateCount >= 2; }, kWaitMs));
  EXPECT_EQ(recorder_.Count("buffer", id), 1u);
  EXPECT_EQ(host_->FindWindow(id)->buffer->name(), firstName);
  ImageBufferHeader header;
  std::vector<uint32_t> pixels = Pixels(id, &header);
  ASSERT_EQ(pixels.size(), 64u * 48u);
  EXPECT_EQ(pixels[10 * 64 + 20], PatternPixel(20, 10, 3));

  ASSERT_EQ(Key(id, pattern::kKeyNewBuffer, 32, 16), 0u);
  ASSERT_TRUE(host_->Run([&] { return recorder_.Count("buffer", id) == 2; }, kWaitMs));
  const HostWindow* w = host_->FindWindow(id);
  ASSERT_TRUE(w->buffer);
  EXPECT_NE(w->buffer->name(), firstName);
  EXPECT_EQ(w->announcedBufferSize, 12u + 32 * 4 * 16);
  Pixels(id, &header);
  EXPECT_EQ(header, (ImageBufferHeader{32, 16, 128}));
}

// The source paints frames back to back while the host keeps reading: every read, taken under
// the buffer's mutex, shows one whole frame and never parts of two.
TEST_F(SceneHostE2ETest, ReadsUnderTheMutexNeverSeeAHalfPaintedFrame) {
  Pair(PairingRole::kServe, {"--windows", "1"});
  const int32_t width = 640, height = 480;
  SetUpScene(SceneRect{0, 0, height, width}, false);
  const std::vector<uint32_t> ids = WaitForBuffers(1);
  ASSERT_EQ(ids.size(), 1u);
  const HostWindow* w = host_->FindWindow(ids[0]);
  const int32_t frames = 100;
  ASSERT_EQ(Key(ids[0], pattern::kKeyAnimate, frames), 0u);
  int framesSeen = 0;
  const uint64_t deadline = GetMonotonicTimeNs() + uint64_t{kWaitMs} * 1000000;
  std::vector<uint32_t> pixels;
  // The deadline keeps a stalled source from hanging the test. The count is checked again after
  // the loop, so running out of time shows up as a failure there.
  while (w->updateCount < static_cast<uint64_t>(frames) && GetMonotonicTimeNs() < deadline) {
    host_->Update();
    ASSERT_TRUE(w->buffer->ReadPixels(nullptr, &pixels));
    // Pattern pixels have their top byte set to 0xFF, so a painted pixel is not 0 and this value
    // can only come from the zero-filled buffer.
    if (pixels[0] == 0) continue;  // nothing painted yet
    int32_t seed = 0;
    // The seed is recovered from the top-left pixel, which depends on the seed alone. Seeds 1 to
    // 100 add at most 97700, well inside the 24-bit mask, so no two of them give the same colour.
    for (int32_t s = 1; s <= frames && !seed; ++s)
      seed = pixels[0] == PatternPixel(0, 0, s) ? s : 0;
    ASSERT_NE(seed, 0);
    // Rows 0, 240 and 479 are compared with the seed found in the first pixel. A mixture of two
    // frames that reaches one of these rows shows as a wrong colour, and checking three rows keeps
    // the loop quick.
    for (int32_t y : {0, height / 2, height - 1}) {
      for (int32_t x = 0; x < width; ++x) {
        ASSERT_EQ(pixels[y * width + x], PatternPixel(x, y, seed)) << x << "," << y;
      }
    }
    // This counts good reads and not distinct frames, since one frame may be read several times
    // and others may be missed. That is why it need only be above zero, while updateCount must be
    // exact.
    ++framesSeen;
  }
  EXPECT_EQ(w->updateCount, static_cast<uint64_t>(frames));
  EXPECT_GT(framesSeen, 0);
}

TEST_P(BothRoles, InputAndFocusForAClosedWindowAreDropped) {
  Pair(GetParam(), {"--windows", "2"});
  SetUpScene(SceneRect{0, 0, 32, 32}, false);
  const std::vector<uint32_t> ids = WaitForBuffers(2);
  ASSERT_EQ(ids.size(), 2u);
  const uint32_t a = ids[0], b = ids[1];
  // These two messages go to the window that stays open. Their log lines show that focus and input
  // do arrive, so the silence about the closed window means something.
  ASSERT_EQ(host_->SendFocus(b, false), 0u);
  HostInputEvent move;
  move.type = static_cast<int32_t>(kova::scene::InputEventType::MouseMove);
  move.x = 1;
  move.y = 2;
  move.modifiers = 512;
  ASSERT_EQ(host_->SendInputEvent(b, move), 0u);

  ASSERT_EQ(Key(a, pattern::kKeyClose), 0u);
  ASSERT_TRUE(host_->Run([&] { return recorder_.Count("destroyed", a) == 1; }, kWaitMs));
  EXPECT_FALSE(host_->FindWindow(a));
  // Sending to a closed window answers 0, just as a delivered message does. Whether it was dropped
  // can therefore be seen only from the source's log and the absence of a cursor event.
  EXPECT_EQ(Key(a, pattern::kKeyCursor, 9), 0u);
  EXPECT_EQ(host_->SendFocus(a, true), 0u);
  EXPECT_EQ(host_->SendInputEvent(a, move), 0u);
  // The synchronisation goes through the surviving window. Anything sent for the closed one went
  // out earlier, so it would have been logged by the time this returns.
  Sync(b, 2);

  const std::string as = std::to_string(a), bs = std::to_string(b);
  EXPECT_TRUE(LogHas("focus " + bs + " 0"));
  EXPECT_TRUE(LogHas("input " + bs + " 5 0 1 2 512 0"));
  EXPECT_TRUE(LogHas("input " + as + " 6 88 0 0 0 0"));  // the close command itself
  EXPECT_TRUE(LogHas("input " + bs + " 6 67 2 0 0 0"));
  int linesForA = 0;
  for (const std::string& line : LogLines()) {
    // rfind with position 0 tests for a prefix. The space after the id keeps window 1 from
    // matching lines of window 10.
    linesForA += line.rfind("input " + as + " ", 0) == 0 || line.rfind("focus " + as + " ", 0) == 0;
  }
  EXPECT_EQ(linesForA, 1);
  EXPECT_EQ(recorder_.Count("cursor", a), 0u);
}

TEST_P(BothRoles, QuitEndsTheSourceAndLeavesNoBufferBehind) {
  Pair(GetParam(), {"--windows", "1", "--autopaint"});
  SetUpScene(SceneRect{0, 0, 16, 16}, false);
  ASSERT_EQ(WaitForBuffers(1).size(), 1u);
  const std::string bufferFile =
      "Harrowen_" + host_->windows().begin()->second.buffer->name() + ".shmem";
  const std::vector<std::string> whilePainting = FilesIn("shm");
  EXPECT_EQ(std::count(whilePainting.begin(), whilePainting.end(), bufferFile), 1);
  ASSERT_EQ(host_->SendQuit(), 0u);
  ASSERT_TRUE(host_->Run([&] { return source_->HasExited(); }, kWaitMs));
  int status = -1;
  ASSERT_TRUE(source_->WaitForExit(0, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(LogHas("quit"));
  host_.reset();
  // Only the registry's block and lock persist; the start-up memory went at the event.
  for (const std::string& name : FilesIn("shm")) EXPECT_EQ(name, "Harrowen_Scene 0.1_sb.shmem");
  for (const std::string& name : FilesIn("mutex")) EXPECT_EQ(name, "Harrowen_Scene 0.1_sb");
}

TEST_P(BothRoles, HostPairsWithTheNextSourceAfterOneLeaves) {
  Pair(GetParam(), {"--windows", "1"});
  SetUpScene(SceneRect{0, 0, 16, 16}, false);
  ASSERT_EQ(WaitForBuffers(1).size(), 1u);
  const std::string firstGuid = host_->guid();
  const std::string firstUri = host_->endpointUri();
  ASSERT_EQ(host_->SendQuit(), 0u);
  ASSERT_TRUE(host_->Run([&] { return source_->HasExited() && !host_->IsPaired(); }, kWaitMs));
  EXPECT_EQ(recorder_.Count("lost"), 1u);
  EXPECT_TRUE(host_->windows().empty());
  if (GetParam() == PairingRole::kServe) {
    EXPECT_TRUE(WaitForListing(firstUri, false));
  }

  source_ = StartSource({});
  ASSERT_TRUE(source_);
  ASSERT_TRUE(source_->WaitForStartup(kWaitMs));
  ASSERT_TRUE(host_->Run([&] { return host_->IsPaired(); }, kWaitMs));
  EXPECT_EQ(recorder_.Count("paired"), 2u);
  if (GetParam() == PairingRole::kServe) {
    EXPECT_EQ(host_->endpointUri(), firstUri);  // the same listing serves the next source
  } else {
    EXPECT_NE(host_->guid(), firstGuid);  // joined the new source's own listing
  }
}

INSTANTIATE_TEST_SUITE_P(Pairing, BothRoles,
                         ::testing::Values(PairingRole::kServe, PairingRole::kJoin),
                         [](const auto& info) {
                           return info.param == PairingRole::kServe ? "HostServes" : "HostJoins";
                         });

TEST_F(SceneHostE2ETest, HostGoesAwaySourceRelistsFreeAndServesTheNextHost) {
  Pair(PairingRole::kJoin, {});
  const std::string uri = host_->endpointUri();
  const std::string guid = host_->guid();
  // The source has taken the host's Ready once its listing shows a client.
  ASSERT_TRUE(WaitForListing(uri, true));
  host_.reset();
  // The listing becomes free again under the same address.
  ASSERT_TRUE(WaitForListing(uri, false));
  ASSERT_TRUE(WaitForLog("disconnected"));

  Recorder second;
  host_ = MakeHost(PairingRole::kJoin, &second);
  ASSERT_TRUE(host_);
  ASSERT_TRUE(host_->Run([&] { return host_->IsPaired(); }, kWaitMs));
  EXPECT_EQ(host_->endpointUri(), uri);
  EXPECT_EQ(host_->guid(), guid);
  host_->SendSceneSetup(MakeSetupRequest(kDomain, {0, 0, 10, 10}, {0, 0, 10, 10}, false));
  ASSERT_TRUE(host_->Run([&] { return second.Count("reply") == 1; }, kWaitMs));
  EXPECT_EQ(second.Last("reply")->value, 200);
}

TEST_F(SceneHostE2ETest, JoinedHostGoesAwaySourceListsANewGuidAndAddress) {
  Pair(PairingRole::kServe, {});
  const std::string firstUri = host_->endpointUri();
  const std::string firstGuid = host_->guid();
  for (const ServerEntry& e : Registry()) EXPECT_FALSE(BoolAttr(e, "hasSource")) << e.name;
  host_.reset();

  Recorder second;
  host_ = MakeHost(PairingRole::kJoin, &second);
  ASSERT_TRUE(host_);
  ASSERT_TRUE(host_->Run([&] { return host_->IsPaired(); }, kWaitMs));
  EXPECT_NE(host_->guid(), firstGuid);
  EXPECT_NE(host_->endpointUri(), firstUri);
  EXPECT_EQ(host_->endpointUri(), "pipe://scene-" + host_->guid());
  const std::vector<ServerEntry> entries = Registry();
  const ServerEntry* e = FindEntry(entries, host_->endpointUri());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pid, static_cast<uint32_t>(source_->pid()));
  EXPECT_FALSE(FindEntry(entries, firstUri));  // the first host withdrew its listing
  host_->SendSceneSetup(MakeSetupRequest(kDomain, {0, 0, 10, 10}, {0, 0, 10, 10}, false));
  ASSERT_TRUE(host_->Run([&] { return second.Count("reply") == 1; }, kWaitMs));
}

TEST_F(SceneHostE2ETest, StartupEventPath) {
  // A descriptor of the host without close-on-exec must not reach the source.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  source_ = StartSource({});
  close(leaked);
  ASSERT_TRUE(source_);
  EXPECT_EQ(source_->syncMemName().find('/'), std::string::npos);
  // While the source has not signalled, the memory holds the descriptor number.
  ASSERT_TRUE(source_->WaitForStartup(kWaitMs));
  for (const std::string& name : FilesIn("shm")) {
    EXPECT_EQ(name.find(source_->syncMemName()), std::string::npos)
        << "start-up memory left: " << name;
  }
  EXPECT_TRUE(WaitForLog("started"));
  EXPECT_TRUE(LogHas("fds 0 1 2 3"));

  // A process that ends without signalling is noticed before the time-out.
  std::string error;
  auto failing = SourceProcess::Start(KOVA_SCENE_TEST_SOURCE, {"--no-such-option"}, &error);
  ASSERT_TRUE(failing) << error;
  const uint64_t start = GetMonotonicTimeNs();
  EXPECT_FALSE(failing->WaitForStartup(60000));
  EXPECT_LT(GetMonotonicTimeNs() - start, 30000ull * 1000000);
  EXPECT_TRUE(failing->HasExited());

  EXPECT_FALSE(SourceProcess::Start(dir_ + "/no-such-program", {}, &error));
  EXPECT_FALSE(error.empty());
}

// Runs the command-line tool to its end (killed after `timeoutMs`); answers its wait status.
int RunTool(const std::vector<std::string>& args, uint32_t timeoutMs) {
  std::vector<std::string> text{KOVA_SCENE_HOST_TOOL};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in text, so that vector must be complete before they are
  // taken and must live until the spawn. Growing it afterwards could move the strings.
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns an error number and takes the path as given, without a PATH search. The
  // child receives this process's environment, including the runtime directory set in SetUp.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  const uint64_t deadline = GetMonotonicTimeNs() + uint64_t{timeoutMs} * 1000000;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (GetMonotonicTimeNs() > deadline) {
      kill(pid, SIGKILL);
      // The killed child still has to be collected, or it would remain as a zombie. The -1 then
      // returned does not pass WIFEXITED, so callers see it as a failure.
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
  return status;
}

// The parameter is the role option itself, handed to the tool as its first argument.
class ToolRoles : public SceneHostE2ETest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ToolRoles, CommandLineToolSavesThePaintedWindowAsPng) {
  const std::string png = dir_ + "/out.png";
  const int status = RunTool({GetParam(), "--source", KOVA_SCENE_TEST_SOURCE, "--arg", "--windows",
                              "--arg", "1", "--window", "40x30", "--save", png, "--timeout", "20",
                              "--", "--autopaint", "--log", logPath_},
                             30000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(LogHas("quit"));
  EXPECT_TRUE(LogHas("ended"));

  png_image image;
  // The simplified libpng interface requires a zeroed structure with its version set before
  // reading begins.
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str()));
  // The format is chosen between the two read calls, and PNG_IMAGE_SIZE depends on it, so the
  // buffer can be sized only after this line. For 40 by 30 pixels it gives 4800 bytes, or 1200
  // values. On a little-endian machine BGRA bytes read as the same integers that PatternPixel
  // makes.
  image.format = PNG_FORMAT_BGRA;
  std::vector<uint32_t> pixels(PNG_IMAGE_SIZE(image) / 4);
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  ASSERT_EQ(image.width, 40u);
  ASSERT_EQ(image.height, 30u);
  for (uint32_t y = 0; y < 30; ++y) {
    for (uint32_t x = 0; x < 40; ++x) {
      // The automatic paint uses seed 1. The last pixel, at 39, 29, is 273 + 3799 + 977 = 5049, so
      // 0xFF0013B9 is expected.
      ASSERT_EQ(pixels[y * 40 + x], PatternPixel(x, y, 1)) << x << "," << y;
    }
  }
}

TEST_F(SceneHostE2ETest, CommandLineToolReportsUsageAndFailures) {
  // The expected exit status separates the two groups: 1 for arguments that are rejected, and 2
  // for a valid command that fails while running.
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--bogus"}, 1},
      {{"--window", "0x5"}, 1},
      {{"--window", "20x20", "--target", "10x10"}, 1},
      {{"--arg", "x"}, 1},
      {{"--source", dir_ + "/no-such-program", "--timeout", "5"}, 2},
      {{"--join", "--timeout", "1"}, 2},  // no source listed
  };
  for (const auto& c : cases) {
    const int status = RunTool(c.args, 30000);
    ASSERT_TRUE(WIFEXITED(status)) << c.args[0];
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args[0] << " " << c.args.back();
  }
}

INSTANTIATE_TEST_SUITE_P(Pairing, ToolRoles, ::testing::Values("--serve", "--join"),
                         [](const auto& info) {
                           // The parameter is a C string, so it is turned into a std::string to
                           // compare characters and not addresses. The names are mapped because
                           // test names may not contain dashes.
                           return std::string(info.param) == "--serve" ? "HostServes" : "HostJoins";
                         });

}  // namespace
}  // namespace kova::scene_host
