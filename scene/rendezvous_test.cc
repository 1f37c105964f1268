#include "scene/rendezvous.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/connection.h"
#include "scene/testing/test_host.h"

namespace kova::scene {
namespace {

using testing::FindEntry;
using testing::JoiningHost;
using testing::PumpUntil;
using testing::RecordingListener;
using testing::RuntimeDir;
using testing::ServingHost;

// Eight lower-case hexadecimal digits, "-", eight more.
bool IsGuid(const std::string& text) {
  // The length is 8 + 1 + 8 = 17, and testing it first keeps text[8] within the string.
  if (text.size() != 17 || text[8] != '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 8 && std::string("0123456789abcdef").find(text[i]) == std::string::npos) return false;
  }
  return true;
}

TEST(SceneGuid, IsTwoGroupsOfEightLowerCaseDigits) {
  EXPECT_EQ(FormatSceneGuid(0x1a2b3c4d, 0x5e6f), "1a2b3c4d-00005e6f");
  // The largest clock part must stay eight digits: it is unsigned, so widening it for the %llx
  // format adds no further f digits.
  EXPECT_EQ(FormatSceneGuid(0, 0xFFFFFFFFu), "00000000-ffffffff");
}

// An empty optional leaves the attribute out of the entry, which is a different case from an
// attribute that is present and false.
struct Listing {
  const char* name;
  std::optional<std::string> domain;
  std::optional<bool> hasClient;
  std::optional<bool> hasSource;
};

// The label becomes part of the generated test name, so it must be unique and hold only letters,
// digits and underscores.
struct JoinCase {
  const char* label;
  std::vector<Listing> listings;
  const char* joined;  // null: the source serves
};

class JoinRule : public ::testing::TestWithParam<JoinCase> {};

// Only a free host of exactly our domain is joined, the first in registry order; anything
// else leaves the source serving under its own listing.
TEST_P(JoinRule, PicksTheFirstFreeHostOfTheDomain) {
  RuntimeDir dir;
  {
    // This handle closes at the end of the block; the rendezvous opens the registry itself and
    // must find the entries there.
    std::unique_ptr<ipc::ServerList> registry(ipc::ServerList::Create(testing::kRegistry));
    for (const Listing& l : GetParam().listings) {
      ipc::ServerEntry entry;
      entry.name = l.name;
      if (l.domain) entry.attributes["domain"].SetString(*l.domain);
      if (l.hasClient) entry.attributes["hasClient"].SetBool(*l.hasClient);
      if (l.hasSource) entry.attributes["hasSource"].SetBool(*l.hasSource);
      // Each guid is built from its entry's address, so the check further down shows that guid and
      // address came from the same listing.
      entry.attributes["guid"].SetString(std::string("guid-of-") + l.name);
      ASSERT_TRUE(registry->Add(entry));
    }
  }
  // Nothing needs to listen at the listed addresses, because only the results of construction are
  // checked and Update() is not called.
  SceneRendezvous rendezvous(testing::kRegistry, testing::kSourceName, true, {});
  if (GetParam().joined) {
    EXPECT_FALSE(rendezvous.ipc()->isServer());
    EXPECT_EQ(rendezvous.endpointUri(), GetParam().joined);
    EXPECT_EQ(rendezvous.guid(), std::string("guid-of-") + GetParam().joined);
  } else {
    EXPECT_TRUE(rendezvous.ipc()->isServer());
    EXPECT_TRUE(IsGuid(rendezvous.guid())) << rendezvous.guid();
    EXPECT_EQ(rendezvous.endpointUri(), "pipe://scene-" + rendezvous.guid());
    ipc::ServerEntry own;
    ASSERT_TRUE(FindEntry(rendezvous.endpointUri(), &own));
    EXPECT_EQ(own.pid, ipc::CurrentProcessId());
    EXPECT_EQ(own.attributes.at("domain").GetString(), testing::kSourceName);
    EXPECT_EQ(own.attributes.at("guid").GetString(), rendezvous.guid());
    // The type matters as well as the value: a joining peer turns down an entry whose hasClient is
    // not a Bool.
    EXPECT_EQ(own.attributes.at("hasClient").GetType(), ipc::Variant::Type::Bool);
    EXPECT_FALSE(own.attributes.at("hasClient").GetBool());
    EXPECT_TRUE(own.attributes.at("hasSource").GetBool());
  }
  // Joining and serving both begin in Waiting, since only a later pump can see the handshake
  // complete.
  EXPECT_EQ(rendezvous.state(), SceneRendezvous::State::Waiting);
}

const JoinCase kJoinCases[] = {
    {"TwoFreeHosts",
     {{"pipe://h1", testing::kSourceName, false, false},
      {"pipe://h2", testing::kSourceName, false, false}},
     "pipe://h1"},
    {"SkipsUnfit",
     {{"pipe://taken", testing::kSourceName, true, false},
      {"pipe://source", testing::kSourceName, false, true},
      {"pipe://noclient", testing::kSourceName, std::nullopt, false},
      {"pipe://nosource", testing::kSourceName, false, std::nullopt},
      {"pipe://nodomain", std::nullopt, false, false},
      {"pipe://case", "scene CEF v0.1", false, false},
      {"tcp://127.0.0.1:9", testing::kSourceName, false, false},
      {"pipe://free", testing::kSourceName, false, false}},
     "pipe://free"},
    {"OnlyUnfit",
     {{"pipe://taken", testing::kSourceName, true, false},
      {"pipe://case", "Scene CEF v0.1 ", false, false}},
     nullptr},
    {"Empty", {}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Registry, JoinRule, ::testing::ValuesIn(kJoinCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A serving source withdraws its own listing, also while a host is connected; a joined one
// leaves the host's listing alone.
TEST(SceneRendezvousListing, DestructionWithdrawsOnlyTheOwnListing) {
  RuntimeDir dir;
  std::string ownUri;
  {
    SourceImpl source(testing::kSourceName, {}, true);
    ownUri = source.rendezvous().endpointUri();
    JoiningHost host(ownUri);
    ASSERT_TRUE(PumpUntil(source, &host, [&] { return host.ready(); }));
    ipc::ServerEntry entry;
    // The client side can finish the handshake before the source has handled its last step, so the
    // listing is polled separately until it shows the host.
    ASSERT_TRUE(PumpUntil(source, &host, [&] {
      return FindEntry(ownUri, &entry) && entry.attributes["hasClient"].GetBool();
    }));
  }
  // Locals are destroyed in reverse order, so the host went first, but the source was not pumped
  // by the test in between. It therefore withdrew an entry that still said hasClient.
  ipc::ServerEntry entry;
  EXPECT_FALSE(FindEntry(ownUri, &entry));

  // This host lives in the same process, so its entry carries our pid; only the joined endpoint
  // being a client keeps the source from removing it.
  ServingHost host("host-b");
  { SourceImpl joined(testing::kSourceName, {}, true); }
  EXPECT_TRUE(FindEntry(host.uri(), &entry));
}

// Serving sources come and go while another thread keeps adding and removing a listing: each
// withdraws exactly its own listing, whatever the registry reloaded meanwhile.
TEST(SceneRendezvousListing, DestructionWhileTheRegistryChanges) {
  RuntimeDir dir;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::unique_ptr<ipc::ServerList> registry(ipc::ServerList::Create(testing::kRegistry));
    while (!stop.load()) {
      ipc::ServerEntry entry;
      entry.name = "pipe://another-writer";
      registry->Add(entry);
      registry->Remove(entry.name.c_str());
    }
  });
  for (int i = 0; i < 1000; ++i) {
    SceneRendezvous rendezvous(testing::kRegistry, testing::kSourceName, true, {});
    if (rendezvous.state() != SceneRendezvous::State::Waiting) {
      ADD_FAILURE() << "cycle " << i << " could not serve";
      break;
    }
  }
  stop = true;
  writer.join();
  std::unique_ptr<ipc::ServerList> registry(ipc::ServerList::Create(testing::kRegistry));
  for (const ipc::ServerEntry& entry : registry->GetServers()) {
    EXPECT_EQ(entry.name.rfind("pipe://scene-", 0), std::string::npos) << entry.name;
  }
}

// A serving source whose host leaves answers one reset, lists itself free again at the same
// address, and serves the next host, whose messages reach the listeners.
TEST(SceneRendezvousReset, ServingSourceServesTheNextHost) {
  RuntimeDir dir;
  SourceImpl source(testing::kSourceName, {}, true);
  auto listener = std::make_shared<RecordingListener>();
  source.AddListener(listener);
  const std::string uri = source.rendezvous().endpointUri();
  auto first = std::make_unique<JoiningHost>(uri);
  ASSERT_TRUE(PumpUntil(source, first.get(), [&] {
    return source.rendezvous().state() == SceneRendezvous::State::Paired;
  }));
  first.reset();
  // The server endpoint itself survives the loss of a host, so there is one reset, from Paired
  // back to Waiting, and no replacement.
  ASSERT_TRUE(PumpUntil(source, nullptr, [&] { return listener->Count("disconnected") == 1; }));
  EXPECT_EQ(source.rendezvous().state(), SceneRendezvous::State::Waiting);
  ipc::ServerEntry entry;
  // No more pumping is needed: the listing is rewritten within the same Update() that reports the
  // reset.
  ASSERT_TRUE(FindEntry(uri, &entry));
  EXPECT_FALSE(entry.attributes["hasClient"].GetBool());

  JoiningHost second(uri);
  ASSERT_TRUE(PumpUntil(source, &second, [&] {
    return source.rendezvous().state() == SceneRendezvous::State::Paired;
  }));
  second.Send(ToId(SceneMessageId::Quit), Quit());
  ASSERT_TRUE(PumpUntil(source, &second, [&] { return listener->Count("quit") == 1; }));
  // Pairing with the second host must not count as another disconnect.
  EXPECT_EQ(listener->Count("disconnected"), 1u);
  EXPECT_EQ(source.rendezvous().endpointUri(), uri);
}

// A joined source whose host leaves turns into a listed server with a new guid and address
// (two resets: the endpoint replaced, then the pairing lost), and the scene messages arrive on
// the new endpoint.
TEST(SceneRendezvousReset, JoinedSourceTurnsIntoAServer) {
  RuntimeDir dir;
  // The host has to be listed before the source is built, otherwise the source would start its own
  // server at once.
  auto host = std::make_unique<ServingHost>("host-c");
  SourceImpl source(testing::kSourceName, {}, true);
  auto listener = std::make_shared<RecordingListener>();
  source.AddListener(listener);
  ASSERT_FALSE(source.rendezvous().ipc()->isServer());
  ASSERT_TRUE(PumpUntil(source, host.get(), [&] {
    return source.rendezvous().state() == SceneRendezvous::State::Paired;
  }));
  const std::string oldGuid = source.rendezvous().guid();
  host.reset();
  // The first reset comes from the failed client being replaced while state_ is still Paired; the
  // second comes when the next pump finds the new server not ready.
  ASSERT_TRUE(PumpUntil(source, nullptr, [&] { return listener->Count("disconnected") == 2; }));
  EXPECT_TRUE(source.rendezvous().ipc()->isServer());
  EXPECT_NE(source.rendezvous().guid(), oldGuid);
  EXPECT_EQ(source.rendezvous().endpointUri(), "pipe://scene-" + source.rendezvous().guid());
  ipc::ServerEntry entry;
  ASSERT_TRUE(FindEntry(source.rendezvous().endpointUri(), &entry));
  // The new entry is added while state_ still says Paired, so this checks that it is listed as
  // free all the same.
  EXPECT_FALSE(entry.attributes["hasClient"].GetBool());
  EXPECT_TRUE(entry.attributes["hasSource"].GetBool());

  JoiningHost next(source.rendezvous().endpointUri());
  ASSERT_TRUE(PumpUntil(source, &next, [&] {
    return source.rendezvous().state() == SceneRendezvous::State::Paired;
  }));
  TargetCoordinateSystem coordinates;
  coordinates.set_bottom(9);
  next.Send(ToId(SceneMessageId::TargetCoordinateSystem), coordinates);
  // Quit goes last, so once it has been counted the coordinates sent before it have arrived too.
  next.Send(ToId(SceneMessageId::Quit), Quit());
  ASSERT_TRUE(PumpUntil(source, &next, [&] { return listener->Count("quit") == 1; }));
  // Only bottom was set; the other fields arrive with protobuf's default of 0.
  EXPECT_EQ(listener->coordinates, (SceneRect{0, 0, 9, 0}));
  EXPECT_EQ(listener->Count("disconnected"), 2u);
}

// A server that cannot listen (its socket path would be too long for this runtime directory)
// leaves the source unpaired for good: ServerStartFailed at once, Failed from the first pump,
// and no listener ever hears of it.
TEST(SceneRendezvousFailure, ServerThatCannotListenIsFinal) {
  RuntimeDir dir;
  // The filler brings the path to 101 characters whatever the length of the base: a 20-character
  // base gives 20 + 1 + 80. The base must be shorter than 100 characters, or the unsigned
  // subtraction wraps.
  const std::string deep = dir.path() + "/" + std::string(100 - dir.path().size(), 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  // Set before the source is built, because the server tries to listen during construction.
  setenv("HARROWEN_RUNTIME_DIR", deep.c_str(), 1);
  SourceImpl source(testing::kSourceName, {}, true);
  auto listener = std::make_shared<RecordingListener>();
  source.AddListener(listener);
  EXPECT_TRUE(source.rendezvous().ipc()->isServer());
  EXPECT_EQ(source.rendezvous().state(), SceneRendezvous::State::ServerStartFailed);
  // The first pump turns ServerStartFailed into Failed; the further rounds show that nothing moves
  // it on from there.
  for (int i = 0; i < 3; ++i) {
    source.Update();
    EXPECT_EQ(source.rendezvous().state(), SceneRendezvous::State::Failed);
  }
  EXPECT_TRUE(listener->log.empty());
}

// A listed host that cannot be reached turns the source into a listed server at the first
// pump; one that is reached but never answers keeps it joined and waiting, and the source
// lists nothing of its own meanwhile.
TEST(SceneRendezvousFailure, ListedHostsThatNeverAnswer) {
  RuntimeDir dir;
  std::unique_ptr<ipc::ServerList> registry(ipc::ServerList::Create(testing::kRegistry));
  auto list = [&](const char* name) {
    ipc::ServerEntry entry;
    entry.name = name;
    entry.attributes["domain"].SetString(testing::kSourceName);
    entry.attributes["hasClient"].SetBool(false);
    entry.attributes["hasSource"].SetBool(false);
    ASSERT_TRUE(registry->Add(entry));
  };
  {
    list("pipe://nobody-listens");
    SceneRendezvous rendezvous(testing::kRegistry, testing::kSourceName, true, {});
    ASSERT_FALSE(rendezvous.ipc()->isServer());
    EXPECT_EQ(rendezvous.Update(), SceneRendezvous::UpdateResult::Reset);
    EXPECT_TRUE(rendezvous.ipc()->isServer());
    EXPECT_EQ(rendezvous.state(), SceneRendezvous::State::Waiting);
    ipc::ServerEntry own;
    EXPECT_TRUE(FindEntry(rendezvous.endpointUri(), &own));
    ASSERT_TRUE(registry->Remove("pipe://nobody-listens"));
  }
  {
    // A listener that never accepts: the connection waits in its backlog.
    std::unique_ptr<ipc::ConnectionListen> silent(ipc::ConnectionListen::Create("pipe://silent"));
    ASSERT_FALSE(silent->HasError());
    list("pipe://silent");
    SceneRendezvous rendezvous(testing::kRegistry, testing::kSourceName, true, {});
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(rendezvous.Update(), SceneRendezvous::UpdateResult::NoChange) << "pump " << i;
      SleepMs(1);
    }
    EXPECT_FALSE(rendezvous.ipc()->isServer());
    EXPECT_EQ(rendezvous.endpointUri(), "pipe://silent");
    EXPECT_EQ(rendezvous.state(), SceneRendezvous::State::Waiting);
    EXPECT_EQ(registry->GetServers().size(), 1u);
  }
}

// A listing that cannot be added (the registry is full, or its block cannot be mapped) leaves
// the source serving unlisted and Failed for good, even when a host finds it by its address.
TEST(SceneRendezvousFailure, ListingThatCannotBeAddedIsFinal) {
  const struct {
    const char* label;
    bool fill;  // else the block is made unusable
  } cases[] = {{"FullRegistry", true}, {"UnmappableBlock", false}};
  for (const auto& c : cases) {
    RuntimeDir dir;
    if (c.fill) {
      std::unique_ptr<ipc::ServerList> registry(ipc::ServerList::Create(testing::kRegistry));
      // Large fillers first, then ever smaller ones, until not even a bare name fits.
      int count = 0;
      for (size_t padding : {4000, 400, 40, 0}) {
        for (;; ++count) {
          ipc::ServerEntry filler;
          filler.name = "pipe://f" + std::to_string(count);
          if (padding) filler.attributes["p"].SetString(std::string(padding, 'p'));
          if (!registry->Add(filler)) break;
          ASSERT_LT(count, 10000) << c.label;
        }
      }
    } else {
      // Group and other permission bits: the block is refused.
      ASSERT_EQ(mkdir((dir.path() + "/shm").c_str(), 0700), 0);
      const std::string block = dir.path() + "/shm/Harrowen_" + testing::kRegistry + ".shmem";
      const int fd = open(block.c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fchmod(fd, 0644), 0);
      close(fd);
    }
    SourceImpl source(testing::kSourceName, {}, true);
    EXPECT_TRUE(source.rendezvous().ipc()->isServer()) << c.label;
    EXPECT_EQ(source.rendezvous().state(), SceneRendezvous::State::Failed) << c.label;
    ipc::ServerEntry own;
    EXPECT_FALSE(FindEntry(source.rendezvous().endpointUri(), &own)) << c.label;
    JoiningHost host(source.rendezvous().endpointUri());
    ASSERT_TRUE(PumpUntil(source, &host, [&] { return host.ready(); })) << c.label;
    testing::PumpRounds(source, &host, 20);
    EXPECT_EQ(source.rendezvous().state(), SceneRendezvous::State::Failed) << c.label;
  }
}

// A serving source whose listing someone else removed lists itself again when its state
// changes: taken when a host pairs, free when the host leaves.
TEST(SceneRendezvousListing, ListingRemovedBySomeoneElseIsAddedAgain) {
  RuntimeDir dir;
  SourceImpl source(testing::kSourceName, {}, true);
  const std::string uri = source.rendezvous().endpointUri();
  std::unique_ptr<ipc::ServerList> other(ipc::ServerList::Create(testing::kRegistry));
  ASSERT_TRUE(other->Remove(uri.c_str()));
  ipc::ServerEntry entry;
  ASSERT_FALSE(FindEntry(uri, &entry));
  auto host = std::make_unique<JoiningHost>(uri);
  ASSERT_TRUE(PumpUntil(source, host.get(), [&] {
    return source.rendezvous().state() == SceneRendezvous::State::Paired;
  }));
  ASSERT_TRUE(FindEntry(uri, &entry));
  EXPECT_TRUE(entry.attributes["hasClient"].GetBool());
  EXPECT_EQ(entry.attributes["guid"].GetString(), source.rendezvous().guid());
  EXPECT_EQ(entry.pid, ipc::CurrentProcessId());

  ASSERT_TRUE(other->Remove(uri.c_str()));
  host.reset();
  ASSERT_TRUE(PumpUntil(source, nullptr, [&] {
    return source.rendezvous().state() == SceneRendezvous::State::Waiting;
  }));
  ASSERT_TRUE(FindEntry(uri, &entry));
  EXPECT_FALSE(entry.attributes["hasClient"].GetBool());
}

}  // namespace
}  // namespace kova::scene
