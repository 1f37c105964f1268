// The host against a scripted source: a bare IPC client in this process that speaks the source's
// side by hand, so that it can send what a real source never would.

#include "tools/scene_host/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "ipc/client.h"
#include "ipc/shared_memory/shared_memory.h"
#include "scene/image_buffer.h"

namespace kova::scene_host {
namespace {

using kova::ipc::Client;
using kova::scene::SceneMessageId;

// An upper bound only: a wait ends as soon as its condition holds, so just a failing test spends
// the full five seconds.
constexpr uint32_t kWaitMs = 5000;

// Counts listener calls so that a test can wait for a number to change.
class Events : public HostListener {
 public:
  void OnPaired() override { ++paired; }
  void OnPeerLost() override { ++lost; }
  void OnWindowCreated(const HostWindow&, uint32_t) override { ++created; }
  void OnBufferCreated(const HostWindow& w) override {
    ++buffers;
    lastBufferOpened = w.buffer != nullptr;
  }
  void OnBufferUpdated(const HostWindow& w) override {
    ++updates;
    // Copied, because the window reference is valid only during the call.
    lastRects = w.dirtyRects;
  }
  int paired = 0, lost = 0, created = 0, buffers = 0, updates = 0;
  bool lastBufferOpened = false;
  std::vector<kova::scene::SceneRect> lastRects;
};

// A source's end done by hand: connects to the host, answers Welcome with Ready.
class ScriptedSource {
 public:
  explicit ScriptedSource(const std::string& uri) : client_(Client::Create(nullptr)) {
    // Installed before Connect so that the handler is in place when the host's Welcome arrives.
    client_->SetRawHandler(
        [this](uint32_t, uint32_t message, const void* data, uint64_t size, const ipc::Header&) {
          kova::scene::Connected m;
          if (message == 0 && m.ParseFromArray(data, static_cast<int>(size)) && m.step() == 2) {
            // Step 2 is the Welcome. The reply is the parsed message itself with only its step
            // changed to 3, so whatever else the host put into it goes back too.
            m.set_step(3);
            client_->SendMessage(3000, 0, m, 0);
          }
          return true;
        });
    client_->Connect(
        uri.c_str(),
        [this](Client::State s) {
          // Hello (step 1) has to wait for the connection, so it is sent from the state callback
          // and not after Connect returns.
          if (s == Client::Connected) {
            kova::scene::Connected hello;
            hello.set_step(1);
            client_->SendMessage(3000, 0, hello, 0);
          }
        },
        nullptr);
  }
  void Poll() { client_->Poll(0, 0); }
  void Send(SceneMessageId id, const google::protobuf::MessageLite& m, uint32_t requestId = 0) {
    client_->SendMessage(3000, static_cast<uint32_t>(id), m, requestId);
  }
  // Sends the bytes as they are, without a protobuf message, so a test can send payloads that do
  // not parse or ids outside the scene schema.
  void SendRaw(uint32_t id, const std::string& bytes, uint32_t requestId = 0) {
    client_->Send(3000, id, bytes.data(), bytes.size(), requestId);
  }

 private:
  // The callbacks given to the client capture `this`, so a source must keep its address; the
  // fixture holds each one through a unique_ptr.
  std::unique_ptr<Client> client_;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.valid());
    host_ = Host::Create(HostOptions{}, &events_);
    ASSERT_TRUE(host_);
  }
  void TearDown() override {
    // Ends the host while its listener, the runtime directory and the sources still exist.
    host_.reset();
  }

  // Pumps both ends on this one thread. Run checks its condition after every host pump, so polling
  // the sources inside that condition alternates host and sources until `done` holds; without it a
  // source would never answer the host.
  bool PumpUntil(const std::function<bool()>& done) {
    return host_->Run(
        [&] {
          for (auto& s : sources_) s->Poll();
          return done();
        },
        kWaitMs);
  }

  ScriptedSource& Connect() {
    // The source joins the list before the wait, since PumpUntil polls only listed sources. The
    // returned reference survives later Connect calls: a growing vector moves the pointers, not
    // the sources.
    sources_.push_back(std::make_unique<ScriptedSource>(host_->endpointUri()));
    const int before = events_.paired;
    EXPECT_TRUE(PumpUntil([&] { return events_.paired > before; }));
    return *sources_.back();
  }

  // Announces window `id` and waits until the host has it.
  void CreateWindow(ScriptedSource& s, uint32_t id) {
    kova::scene::SceneWindowCreated m;
    m.set_window_id(id);
    m.set_bottom(10);
    m.set_right(10);
    s.Send(SceneMessageId::SceneWindowCreated, m);
    // Reading the count after the send is still in time, because the host calls its listener only
    // while it is pumped.
    const int before = events_.created;
    ASSERT_TRUE(PumpUntil([&] { return events_.created > before; }));
  }

  // Declaration order matters: members are destroyed in reverse, so the host would go before the
  // listener it points to even without TearDown.
  kova::test_support::ScopedRuntimeDir runtime_{"scene_host_test."};
  Events events_;
  std::unique_ptr<Host> host_;
  std::vector<std::unique_ptr<ScriptedSource>> sources_;
};

TEST_F(HostTest, BufferAnnouncementsThatDoNotMatchAnObjectOpenNothing) {
  ScriptedSource& s = Connect();
  CreateWindow(s, 3000000000u);  // an id that prints as a negative number in the name
  // A 12-byte header and 4 x 4 pixels of 4 bytes: 76 bytes in all.
  const uint32_t size = 12 + 4 * 4 * 4;
  // Held until the test ends, so the object is there under its name for the last case, the one
  // that must open.
  std::unique_ptr<ipc::shared_memory::SharedMemory> memory(ipc::shared_memory::SharedMemory::Create(
      kova::scene::ImageBufferName(host_->guid(), 3000000000u, size).c_str(), size, false));
  ASSERT_TRUE(memory->Map());

  // The matching announcement comes last, so the earlier cases run while no buffer has been opened
  // for the window.
  struct Case {
    uint32_t windowId;
    int32_t size;
    bool opens;
  } cases[] = {
      {3000000000u, static_cast<int32_t>(size) + 4096, false},  // more than the object holds
      {3000000000u, -1, false},
      {3000000000u, 4, false},                     // below a header
      {12345, static_cast<int32_t>(size), false},  // a window that does not exist
      {3000000000u, static_cast<int32_t>(size), true},
  };
  for (const Case& c : cases) {
    kova::scene::SceneBufferCreated m;
    m.set_window_id(c.windowId);
    m.set_size(c.size);
    const int before = events_.buffers;
    s.Send(SceneMessageId::SceneBufferCreated, m);
    // A marker update for the live window shows that the announcement was handled.
    kova::scene::TargetBufferUpdated marker;
    marker.set_window_id(3000000000u);
    s.Send(SceneMessageId::TargetBufferUpdated, marker);
    const int updates = events_.updates;
    ASSERT_TRUE(PumpUntil([&] { return events_.updates > updates; }));
    const HostWindow* w = host_->FindWindow(3000000000u);
    ASSERT_TRUE(w);
    // An unknown window gets no OnBufferCreated call at all, whereas a known one gets the call
    // even when opening fails, with a null buffer.
    if (c.windowId == 12345) {
      EXPECT_EQ(events_.buffers, before);
      continue;
    }
    EXPECT_EQ(events_.buffers, before + 1) << c.size;
    EXPECT_EQ(w->buffer != nullptr, c.opens) << c.size;
  }
}

TEST_F(HostTest, MalformedPayloadsAreDroppedAndTheNextMessageStillCounts) {
  ScriptedSource& s = Connect();
  CreateWindow(s, 7);
  // Neither payload parses. Both use ids the host handles itself, so a wrongly accepted one would
  // show up in the counts below.
  s.SendRaw(static_cast<uint32_t>(SceneMessageId::TargetBufferUpdated), "\xff\xff\xff");
  s.SendRaw(static_cast<uint32_t>(SceneMessageId::SceneWindowCreated), std::string("\x2a\x05", 2));
  kova::scene::TargetBufferUpdated update;
  update.set_window_id(7);
  auto* r = update.add_dirty_rects();
  r->set_top(1);
  r->set_left(2);
  r->set_bottom(3);
  r->set_right(4);
  s.Send(SceneMessageId::TargetBufferUpdated, update);
  // Had the malformed update been counted, the wait would pass 1 and time out, or stop early with
  // rectangles other than those expected below.
  ASSERT_TRUE(PumpUntil([&] { return events_.updates == 1; }));
  // The one window is number 7 from CreateWindow.
  EXPECT_EQ(events_.created, 1);
  EXPECT_EQ(events_.lastRects, (std::vector<kova::scene::SceneRect>{{1, 2, 3, 4}}));
  EXPECT_TRUE(host_->IsPaired());
}

TEST_F(HostTest, ANewerSourceConnectionReplacesTheOlderOne) {
  ScriptedSource& first = Connect();
  CreateWindow(first, 1);
  ScriptedSource& second = Connect();
  // Replacing the source counts as losing the first one, and its window 1 is forgotten with it.
  EXPECT_EQ(events_.lost, 1);
  EXPECT_TRUE(host_->windows().empty());
  // The older connection is no longer heard.
  kova::scene::SceneWindowCreated stale;
  stale.set_window_id(99);
  first.Send(SceneMessageId::SceneWindowCreated, stale);
  // Also gives the stale message time to arrive: both sources are polled during this wait, and
  // window 99 was sent before window 2.
  CreateWindow(second, 2);
  EXPECT_FALSE(host_->FindWindow(99));
  EXPECT_TRUE(host_->FindWindow(2));
}

TEST_F(HostTest, MessagesOfLaterSchemasReachTheirHandler) {
  ScriptedSource& s = Connect();
  // CursorChanged is one of the scene schema's source messages, so its id cannot be taken.
  EXPECT_FALSE(host_->SetMessageHandler(static_cast<uint32_t>(SceneMessageId::CursorChanged),
                                        [](const void*, uint64_t, uint32_t) {}));
  std::string got;
  uint32_t gotRequestId = 0;
  // The handler writes to locals of this test and stays registered until the host is destroyed, so
  // the host must not be pumped after the body returns.
  ASSERT_TRUE(host_->SetMessageHandler(101, [&](const void* data, uint64_t size, uint32_t id) {
    got.assign(static_cast<const char*>(data), size);
    gotRequestId = id;
  }));
  s.SendRaw(101, "payload", 9);
  // Waiting for the text is enough, as the same call sets the request id.
  ASSERT_TRUE(PumpUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got, "payload");
  EXPECT_EQ(gotRequestId, 9u);
}

}  // namespace
}  // namespace kova::scene_host
