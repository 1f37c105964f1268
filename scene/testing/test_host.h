#pragma once

// Test support: the host end (scene/testing/host_end.h) with the failure policy of a test, a
// source paired with it in either role, and a per-test runtime directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "ipc/client.h"
#include "ipc/frame.h"
#include "ipc/server.h"
#include "ipc/server_list/server_list.h"
#include "proto/scene.pb.h"
#include "proto/scene_protocol.h"
#include "scene/scene_messages.h"
#include "scene/source.h"
#include "scene/testing/host_end.h"

namespace kova::scene::testing {

// A fresh HARROWEN_RUNTIME_DIR for the life of the object; a directory that cannot be made fails
// the test.
class RuntimeDir : public test_support::ScopedRuntimeDir {
 public:
  RuntimeDir() : ScopedRuntimeDir("scene_test.") {
    if (!valid()) ADD_FAILURE() << "no temporary runtime directory";
  }
  // Names of the files in R/<kind>.
  std::vector<std::string> Files(const char* kind) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path() + "/" + kind, ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

struct Frame {
  uint32_t messageId;
  uint32_t requestId;
  std::string payload;

  template <typename T>
  T As() const {
    T message;
    EXPECT_TRUE(message.ParseFromString(payload));
    return message;
  }
};

// The host end of a test (scene/testing/host_end.h): records every frame it receives, handshake
// included, and answers the handshake, putting `extra` and an unknown field into what it sends
// so that the source must echo both. A failure of its own expectations fails the test.
class TestHost : public HostEnd<Frame> {
 public:
  explicit TestHost(const std::string& guid = "host-guid-1") : HostEnd<Frame>(Options(guid)) {}

  // Frames of one message id, in arrival order.
  std::vector<Frame> Of(SceneMessageId id) const {
    std::vector<Frame> out;
    for (const Frame& f : frames) {
      if (f.messageId == ToId(id)) out.push_back(f);
    }
    return out;
  }
  // Message ids in arrival order, handshake excluded.
  std::vector<uint32_t> Order() const {
    std::vector<uint32_t> out;
    for (const Frame& f : frames) {
      if (f.messageId != ToId(SceneMessageId::Connected)) out.push_back(f.messageId);
    }
    return out;
  }

 private:
  static HostEndOptions Options(const std::string& guid) {
    HostEndOptions options;
    options.fail = [](const char* what) { ADD_FAILURE() << "host end: " << what; };
    options.guid = guid;
    return options;
  }
};

// A host that lists a pipe server in the registry and waits for the source to join.
class ServingHost : public TestHost {
 public:
  explicit ServingHost(const std::string& name, const std::string& guid = "host-guid-1")
      : TestHost(guid) {
    Listen(name);
  }
};

// A host that joins the source's own listing.
class JoiningHost : public TestHost {
 public:
  explicit JoiningHost(const std::string& uri) { Join(uri); }
};

// The source's own registry entry, if listed.
inline bool FindEntry(const std::string& name, ipc::ServerEntry* out) {
  std::unique_ptr<ipc::ServerList> registry(ipc::ServerList::Create(kRegistry));
  for (const ipc::ServerEntry& entry : registry->GetServers()) {
    if (entry.name == name) {
      *out = entry;
      return true;
    }
  }
  return false;
}

// Pumps the source and the host (when there is one) until `done` holds or 5 s pass.
inline bool PumpUntil(Source& source, TestHost* host, const std::function<bool()>& done,
                      uint64_t timeoutMs = 5000) {
  const uint64_t deadline = GetMonotonicTimeNs() + timeoutMs * 1000000;
  while (GetMonotonicTimeNs() < deadline) {
    source.Update();
    if (host) host->Poll();
    if (done()) return true;
    SleepMs(1);
  }
  return done();
}

// Pumps a fixed number of rounds (to let messages that must NOT arrive have their chance).
inline void PumpRounds(Source& source, TestHost* host, int rounds = 50) {
  for (int i = 0; i < rounds; ++i) {
    source.Update();
    if (host) host->Poll();
    SleepMs(1);
  }
}

// Records what the source tells it and answers every set-up with status 200.
class RecordingListener : public SourceListener {
 public:
  void OnSceneSetup(const SceneSetupParams& params) override {
    log.push_back("setup");
    setup = params;
    if (source) {
      source->SendSceneSetupReply(
          SceneSetupResult{200, false, params.window, 1, 2, params.requestId});
    }
  }
  void OnDisconnected() override { log.push_back("disconnected"); }
  void OnTargetCoordinateSystem(const SceneRect& rect) override {
    log.push_back("coordinates");
    coordinates = rect;
  }
  void OnTargetScreenInfoChanged(const TargetScreenInfo& info) override {
    log.push_back("screen");
    screen = info;
  }
  void OnInputEvent(const std::shared_ptr<SourceWindowImpl>& window,
                    const SceneInputEvent& event) override {
    log.push_back("input " + std::to_string(window->windowId()));
    input = event;
  }
  void OnFocus(const std::shared_ptr<SourceWindowImpl>& window, bool focused) override {
    log.push_back("focus " + std::to_string(window->windowId()) + (focused ? " on" : " off"));
  }
  void OnQuit() override { log.push_back("quit"); }

  size_t Count(const std::string& entry) const {
    return static_cast<size_t>(std::count(log.begin(), log.end(), entry));
  }

  Source* source = nullptr;
  std::vector<std::string> log;
  SceneSetupParams setup;
  SceneRect coordinates;
  TargetScreenInfo screen;
  SceneInputEvent input;
};

enum class Role { SourceServes, SourceJoins };

// A source paired with an in-process host, in either pairing role.
class PairedSource : public ::testing::TestWithParam<Role> {
 public:
  static std::string Name(const ::testing::TestParamInfo<Role>& info) {
    return info.param == Role::SourceServes ? "SourceServes" : "SourceJoins";
  }

 protected:
  void SetUp() override {
    if (GetParam() == Role::SourceJoins) host_ = std::make_unique<ServingHost>("host-a");
    source_ = std::make_unique<SourceImpl>(testing::kSourceName, IPCTransformOptions{}, true);
    if (GetParam() == Role::SourceServes) {
      host_ = std::make_unique<JoiningHost>(source_->rendezvous().endpointUri());
    }
    listener_->source = source_.get();
    source_->AddListener(listener_);
    ASSERT_TRUE(PumpUntil(*source_, host_.get(), [&] {
      return host_->ready() &&
             source_->rendezvous().state() == SceneRendezvous::State::Paired;
    }));
  }

  void TearDown() override {
    windows_.clear();
    source_.reset();
    host_.reset();
  }

  bool Pump(const std::function<bool()>& done) { return PumpUntil(*source_, host_.get(), done); }
  // Sends Quit and pumps until the listener heard it: everything sent before has been handled.
  void Flush() {
    const size_t quits = listener_->Count("quit");
    host_->Send(ToId(SceneMessageId::Quit), Quit());
    ASSERT_TRUE(Pump([&] { return listener_->Count("quit") > quits; }));
  }

  RuntimeDir dir_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<SourceImpl> source_;
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::vector<std::shared_ptr<SourceWindowImpl>> windows_;
};

}  // namespace kova::scene::testing
