#include "scene/scene_ipc.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "proto/ipc.pb.h"
#include "proto/scene.pb.h"
#include "scene/scene_messages.h"
#include "scene/testing/test_host.h"

namespace kova::scene {
namespace {

using testing::RuntimeDir;

constexpr uint32_t kConnectedId = ToId(SceneMessageId::Connected);

// A bare host client on a source's server endpoint: records the handshake steps it receives.
struct RawHost {
  explicit RawHost(const std::string& uri, const char* token = nullptr)
      : client(ipc::Client::Create(nullptr)) {
    client->SetRawHandler([this](uint32_t service, uint32_t message, const void* data,
                                 uint64_t size, const ipc::Header&) {
      Connected step;
      if (service == kSceneServiceId && message == kConnectedId &&
          step.ParseFromArray(data, static_cast<int>(size))) {
        steps.push_back(step.step());
      } else {
        ++others;
      }
      return true;
    });
    client->Connect(
        uri.c_str(), [this](ipc::Client::State s) { connected = s == ipc::Client::Connected; },
        token);
  }
  void Send(ConnectedStep step) {
    Connected message;
    message.set_step(ToStep(step));
    EXPECT_EQ(client->SendMessage(kSceneServiceId, kConnectedId, message, 0), ipc::kSendOk);
  }

  std::unique_ptr<ipc::Client> client;
  std::vector<int32_t> steps;
  int others = 0;
  bool connected = false;
};

// Pumps the endpoint and the hosts until `done` holds or 5 s pass.
bool PumpUntil(IPC& endpoint, std::initializer_list<RawHost*> hosts,
               const std::function<bool()>& done) {
  const uint64_t deadline = GetMonotonicTimeNs() + 5'000'000'000ull;
  while (!done()) {
    if (GetMonotonicTimeNs() > deadline) return false;
    endpoint.Update();
    for (RawHost* host : hosts) host->client->Poll(0, 0);
    SleepMs(1);
  }
  return true;
}

// Pumps a fixed number of rounds, for what must not happen.
void PumpRounds(IPC& endpoint, std::initializer_list<RawHost*> hosts, int rounds = 30) {
  for (int i = 0; i < rounds; ++i) {
    endpoint.Update();
    for (RawHost* host : hosts) host->client->Poll(0, 0);
    SleepMs(1);
  }
}

// The server endpoint talks to the newest connection: before any there is nobody to send to;
// a second host takes the sends over from the paired one, and when that second host leaves,
// the endpoint is not ready although the first is still connected.
TEST(SceneServerEndpoint, TheNewestConnectionIsTheHost) {
  RuntimeDir dir;
  std::unique_ptr<IPC> endpoint = IPC::CreateServer("pipe://source", {});
  ASSERT_EQ(endpoint->status(), IPC::Status::NotReady);
  Quit quit;
  EXPECT_EQ(endpoint->Send(kSceneServiceId, ToId(SceneMessageId::Quit), quit, 0),
            ipc::kSendUnknownConnection);
  EXPECT_EQ(endpoint->status(), IPC::Status::NotReady);

  RawHost first("pipe://source");
  ASSERT_TRUE(PumpUntil(*endpoint, {&first}, [&] {
    return first.connected && endpoint->server()->GetConnectionCount() == 1;
  }));
  // Hello may reach the endpoint before it has seen the connection as connected; the pumps
  // above made sure it has.
  PumpRounds(*endpoint, {&first}, 5);
  first.Send(ConnectedStep::Hello);
  ASSERT_TRUE(PumpUntil(*endpoint, {&first}, [&] { return !first.steps.empty(); }));
  EXPECT_EQ(first.steps, std::vector<int32_t>{ToStep(ConnectedStep::Welcome)});
  first.Send(ConnectedStep::Ready);
  ASSERT_TRUE(PumpUntil(*endpoint, {&first},
                        [&] { return endpoint->status() == IPC::Status::Ready; }));

  auto second = std::make_unique<RawHost>("pipe://source");
  ASSERT_TRUE(PumpUntil(*endpoint, {&first, second.get()}, [&] {
    return second->connected && endpoint->server()->GetConnectionCount() == 2;
  }));
  PumpRounds(*endpoint, {&first, second.get()}, 5);
  EXPECT_EQ(endpoint->status(), IPC::Status::Ready);
  first.Send(ConnectedStep::Hello);
  ASSERT_TRUE(PumpUntil(*endpoint, {&first, second.get()},
                        [&] { return !second->steps.empty(); }));
  EXPECT_EQ(second->steps, std::vector<int32_t>{ToStep(ConnectedStep::Welcome)});
  EXPECT_EQ(first.steps.size(), 1u) << "the answer went to the newest connection";

  second.reset();
  ASSERT_TRUE(PumpUntil(*endpoint, {&first},
                        [&] { return endpoint->server()->GetConnectionCount() == 1; }));
  EXPECT_EQ(endpoint->status(), IPC::Status::NotReady);
  EXPECT_EQ(endpoint->Send(kSceneServiceId, ToId(SceneMessageId::Quit), quit, 0),
            ipc::kSendUnknownConnection);
  PumpRounds(*endpoint, {&first}, 5);
  EXPECT_EQ(first.others, 0) << "nothing reaches the connection that is no longer the host";
}

// A host that presents a token sends ElevateChannel, which the server passes on to the raw
// handler: it parses as a Connected without a step, does nothing and goes no further.
TEST(SceneServerEndpoint, ElevateChannelIsConsumedAndIgnored) {
  RuntimeDir dir;
  std::unique_ptr<IPC> endpoint = IPC::CreateServer("pipe://source", {});
  int reachedTable = 0;
  ASSERT_TRUE(endpoint->server()->RegisterHandler(
      ipc::kIpcServiceId, ipc::kElevateChannelMessageId,
      [&](const void*, uint64_t, uint32_t, const ipc::Header&) { ++reachedTable; }, 0));
  RawHost host("pipe://source", "some-token");
  ASSERT_TRUE(PumpUntil(*endpoint, {&host}, [&] {
    return host.connected && endpoint->server()->GetConnectionCount() == 1;
  }));
  PumpRounds(*endpoint, {&host});
  EXPECT_EQ(reachedTable, 0);
  EXPECT_TRUE(host.steps.empty());
  EXPECT_EQ(host.others, 0);
  EXPECT_EQ(endpoint->status(), IPC::Status::NotReady);
  // The endpoint still pairs normally afterwards.
  host.Send(ConnectedStep::Hello);
  ASSERT_TRUE(PumpUntil(*endpoint, {&host}, [&] { return !host.steps.empty(); }));
  EXPECT_EQ(host.steps, std::vector<int32_t>{ToStep(ConnectedStep::Welcome)});
}

// A client endpoint whose Hello cannot be sent is not ready, and a later Connected of its
// client (here a second key answer) sends no second Hello. The endpoint still answers a
// Welcome and becomes ready.
TEST(SceneClientEndpoint, HelloIsSentOnceEvenWhenItsSendFails) {
  RuntimeDir dir;
  std::unique_ptr<ipc::Server> host(ipc::Server::Create("pipe://host", nullptr, nullptr));
  ASSERT_FALSE(host->HasError());
  std::vector<uint32_t> connections;
  host->SetStateCallback([&](ipc::Server::State state, uint32_t id) {
    if (state == ipc::Server::Connected) connections.push_back(id);
  });
  host->SetCrypto([](uint32_t, void*, uint64_t*, bool) { return true; },
                  [](uint32_t, std::string& key) { key = "k"; }, 0);
  std::vector<int32_t> steps;
  host->SetRawHandler([&](uint32_t service, uint32_t message, const void* data, uint64_t size,
                          uint32_t, const ipc::Header&) {
    Connected step;
    if (service == kSceneServiceId && message == kConnectedId &&
        step.ParseFromArray(data, static_cast<int>(size))) {
      steps.push_back(step.step());
    }
    return true;
  });

  // The first payload the source sends is the Hello: its transform grows it past the room the
  // options give, so that send fails.
  int outgoing = 0;
  int keys = 0;
  IPCTransformOptions options;
  options.transform = [&](void*, uint64_t* size, bool isOutgoing) {
    if (isOutgoing && ++outgoing == 1) *size += 64;
    return true;
  };
  options.keyFunction = [&](std::string&) { ++keys; };
  std::unique_ptr<IPC> endpoint = IPC::CreateClient("pipe://host", options);
  auto pump = [&](const std::function<bool()>& done) {
    const uint64_t deadline = GetMonotonicTimeNs() + 5'000'000'000ull;
    while (!done() && GetMonotonicTimeNs() < deadline) {
      endpoint->Update();
      host->Poll(0, 0);
      SleepMs(1);
    }
    return done();
  };
  ASSERT_TRUE(pump([&] { return keys == 1 && outgoing == 1; }));
  EXPECT_EQ(endpoint->status(), IPC::Status::NotReady);

  ipc::CryptoKey again;
  again.set_key("k");
  ASSERT_EQ(host->SendMessage(connections.at(0), ipc::kIpcServiceId, ipc::kCryptoKeyMessageId,
                              again, 0),
            ipc::kSendOk);
  ASSERT_TRUE(pump([&] { return keys == 2; }));
  Connected welcome;
  welcome.set_step(ToStep(ConnectedStep::Welcome));
  ASSERT_EQ(host->SendMessage(connections.at(0), kSceneServiceId, kConnectedId, welcome, 0),
            ipc::kSendOk);
  ASSERT_TRUE(pump([&] { return !steps.empty(); }));
  EXPECT_EQ(steps, std::vector<int32_t>{ToStep(ConnectedStep::Ready)})
      << "no Hello came after the failed one";
  EXPECT_EQ(endpoint->status(), IPC::Status::Ready);
}

}  // namespace
}  // namespace kova::scene
