#include "ipc/server_list/server_list.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/server_list/registry_format.h"
#include "ipc/shared_memory/shared_memory.h"
#include "ipc/testing/test_process.h"

namespace kova::ipc {
namespace {

namespace format = registry_format;
using shared_memory::SharedMemory;
using testing::Channel;
using testing::ChildProcess;
using testing::ScopedRuntimeDirectory;

std::unique_ptr<ServerList> Registry(const std::string& name = "test") {
  return std::unique_ptr<ServerList>(ServerList::Create(name));
}

// Add replaces the default pid of 0 with the calling process's id, whereas Update stores the 0 as
// it stands.
ServerEntry Entry(const std::string& name, uint32_t pid = 0) {
  ServerEntry entry;
  entry.name = name;
  entry.pid = pid;
  return entry;
}

// Copies the names out, because the reference from GetServers is valid only until the next
// operation on the same object.
std::vector<std::string> Names(ServerList& registry) {
  std::vector<std::string> names;
  for (const ServerEntry& entry : registry.GetServers()) names.push_back(entry.name);
  return names;
}

// The raw registry block, as another host would see it.
class Block {
 public:
  // Opens the block or creates it, so a Block may be built before or after the registry. It takes
  // no mutex: use it only while nobody else is changing the list.
  explicit Block(const std::string& registry = "test")
      : memory_(SharedMemory::Create(registry.c_str(), format::kBlockSize, false)),
        bytes_(static_cast<uint8_t*>(memory_->Map())) {}
  // The other methods use bytes_ unchecked, so they need a successful mapping.
  bool ok() const { return bytes_ != nullptr; }
  uint32_t counter() const {
    uint32_t value;
    std::memcpy(&value, bytes_, 4);
    return value;
  }
  // Writes `data` into the data area (rest zero) and sets the counter.
  void Write(const std::string& data, uint32_t counter) {
    // Zeroing first keeps remains of a longer, earlier list from being parsed after `data`, which
    // must not exceed kDataSize bytes.
    std::memset(bytes_ + format::kDataOffset, 0, format::kDataSize);
    std::memcpy(bytes_ + format::kDataOffset, data.data(), data.size());
    std::memcpy(bytes_, &counter, 4);
  }
  std::string Data(size_t size) const {
    return std::string(reinterpret_cast<const char*>(bytes_ + format::kDataOffset), size);
  }
  // `offset` counts from the start of the data area, not of the block.
  bool TailIsZeroFrom(size_t offset) const {
    for (size_t i = format::kDataOffset + offset; i < format::kBlockSize; ++i) {
      if (bytes_[i] != 0) return false;
    }
    return true;
  }

 private:
  // Must stay declared before bytes_: members are initialised in this order, and bytes_ comes from
  // memory_->Map(). The view also lives no longer than this object.
  std::unique_ptr<SharedMemory> memory_;
  uint8_t* bytes_;
};

class ServerListTest : public ::testing::Test {
 protected:
  ScopedRuntimeDirectory dir_;
};

TEST_F(ServerListTest, AddFillsThePidAndRefusesADuplicate) {
  auto registry = Registry();
  ServerEntry entry = Entry("pipe://one");
  entry.attributes["kind"].SetString("first");
  ASSERT_TRUE(registry->Add(entry));
  EXPECT_EQ(entry.pid, CurrentProcessId());
  EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(getpid()));

  // A non-zero pid of its own shows that the refused call leaves the caller's entry as it was.
  ServerEntry second = Entry("pipe://one", 77);
  second.attributes["kind"].SetString("second");
  EXPECT_FALSE(registry->Add(second));
  EXPECT_EQ(second.pid, 77u);

  const auto& servers = registry->GetServers();
  ASSERT_EQ(servers.size(), 1u);
  // Compares against `entry` after Add wrote the pid into it, so this covers the pid as well as
  // the attribute "first".
  EXPECT_EQ(servers[0], entry);
}

TEST_F(ServerListTest, UpdateReplacesPidAndAttributesWithoutGrowing) {
  auto registry = Registry();
  ServerEntry entry = Entry("pipe://srv");
  entry.attributes["a"].SetInt64(1);
  entry.attributes["b"].SetBool(true);
  ASSERT_TRUE(registry->Add(entry));
  Block block;
  const uint32_t afterAdd = block.counter();

  // Each round carries only "a", so "b" must vanish: Update replaces the attributes as a whole and
  // does not merge them. Twenty successful rounds advance the counter by exactly 20.
  for (int64_t i = 0; i < 20; ++i) {
    ServerEntry changed = Entry("pipe://srv", 0);
    changed.attributes["a"].SetInt64(i);
    ASSERT_TRUE(registry->Update(changed));
  }
  EXPECT_EQ(block.counter(), afterAdd + 20);
  const auto& servers = registry->GetServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].pid, 0u);  // the update's pid, also 0
  ASSERT_EQ(servers[0].attributes.size(), 1u);
  EXPECT_EQ(servers[0].attributes.at("a").GetInt64(), 19);

  // An update of an unknown name neither adds an entry nor advances the counter.
  EXPECT_FALSE(registry->Update(Entry("pipe://other", 5)));
  EXPECT_EQ(block.counter(), afterAdd + 20);
}

TEST_F(ServerListTest, RemoveRewritesEvenWhenNothingMatches) {
  auto registry = Registry();
  for (const char* name : {"pipe://a", "pipe://b", "pipe://c"}) {
    ServerEntry entry = Entry(name);
    ASSERT_TRUE(registry->Add(entry));
  }
  Block block;
  uint32_t counter = block.counter();
  EXPECT_TRUE(registry->Remove("pipe://b"));
  EXPECT_EQ(Names(*registry), (std::vector<std::string>{"pipe://a", "pipe://c"}));
  EXPECT_TRUE(registry->Remove("pipe://none"));
  EXPECT_TRUE(registry->Remove("pipe://"));  // a prefix is not a match
  // All three calls with a name count, though only the first found an entry. The null name below
  // is refused before anything is written, so the counter stays.
  EXPECT_EQ(block.counter(), counter + 3);
  EXPECT_FALSE(registry->Remove(nullptr));
  EXPECT_EQ(block.counter(), counter + 3);
  EXPECT_EQ(Names(*registry), (std::vector<std::string>{"pipe://a", "pipe://c"}));
}

TEST_F(ServerListTest, ForEachStopsWhenTheVisitorSaysSo) {
  auto registry = Registry();
  for (const char* name : {"pipe://a", "pipe://b", "pipe://c"}) {
    ServerEntry entry = Entry(name);
    ASSERT_TRUE(registry->Add(entry));
  }
  std::vector<std::string> seen;
  registry->ForEach([&](const ServerEntry& entry) {
    seen.push_back(entry.name);
    return entry.name != "pipe://b";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"pipe://a", "pipe://b"}));

  // A visitor that changes the registry through the same object still visits every entry.
  seen.clear();
  // Each round removes the visited entry and appends its successor, so the stored list goes a b c,
  // then b c a+, then c a+ b+, then a+ b+ c+. The visitor still gets a, b and c, since the walk
  // runs over the entries as first read.
  registry->ForEach([&](const ServerEntry& entry) {
    seen.push_back(entry.name);
    ServerEntry added = Entry(entry.name + "+");
    return registry->Remove(entry.name.c_str()) && registry->Add(added);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"pipe://a", "pipe://b", "pipe://c"}));
  EXPECT_EQ(Names(*registry), (std::vector<std::string>{"pipe://a+", "pipe://b+", "pipe://c+"}));
}

TEST_F(ServerListTest, TwoObjectsInOneProcessSeeEachOther) {
  auto first = Registry();
  auto second = Registry();
  // Reading before the change matters: `second` has already seen an empty list and must still
  // notice what `first` adds.
  EXPECT_TRUE(second->GetServers().empty());
  ServerEntry entry = Entry("pipe://x");
  ASSERT_TRUE(first->Add(entry));
  EXPECT_EQ(Names(*second), std::vector<std::string>{"pipe://x"});
  ASSERT_TRUE(second->Remove("pipe://x"));
  EXPECT_TRUE(first->GetServers().empty());
  EXPECT_TRUE(Registry("other")->GetServers().empty());
}

// An entry of the list GetServers answered may be handed back to Update and Remove even when
// another writer changed the block in between, so that the call reloads: the change of the
// other writer is kept and the call acts on the entry it was given.
TEST_F(ServerListTest, EntriesOfTheListSurviveAReloadingUpdateAndRemove) {
  const struct {
    const char* label;
    bool remove;
  } cases[] = {{"Update", false}, {"Remove", true}};
  for (const auto& c : cases) {
    auto registry = Registry(c.label);
    auto other = Registry(c.label);
    for (const char* name : {"pipe://first-entry-of-the-list", "pipe://second-entry-of-it"}) {
      ServerEntry entry = Entry(name);
      ASSERT_TRUE(registry->Add(entry)) << c.label;
    }
    const std::vector<ServerEntry>& servers = registry->GetServers();
    ASSERT_EQ(servers.size(), 2u) << c.label;
    ServerEntry third = Entry("pipe://added-by-another-writer");
    ASSERT_TRUE(other->Add(third)) << c.label;
    if (c.remove) {
      EXPECT_TRUE(registry->Remove(servers[0].name.c_str())) << c.label;
      EXPECT_EQ(Names(*other), (std::vector<std::string>{"pipe://second-entry-of-it",
                                                         "pipe://added-by-another-writer"}))
          << c.label;
    } else {
      EXPECT_TRUE(registry->Update(servers[1])) << c.label;
      EXPECT_EQ(Names(*other), (std::vector<std::string>{"pipe://first-entry-of-the-list",
                                                         "pipe://second-entry-of-it",
                                                         "pipe://added-by-another-writer"}))
          << c.label;
    }
  }
}

TEST_F(ServerListTest, EmptyNameIsTheDefaultRegistry) {
  ServerEntry entry = Entry("pipe://default");
  // The temporary registry is gone after this statement. The entry outlives it, and the next
  // construction keeps it because this process is still running.
  ASSERT_TRUE(Registry("")->Add(entry));
  EXPECT_EQ(Names(*Registry("Fernhollow IPC")), std::vector<std::string>{"pipe://default"});
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/shm/Harrowen_Fernhollow IPC.shmem"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/mutex/Harrowen_Fernhollow IPC"));
}

TEST_F(ServerListTest, ChangesCrossProcesses) {
  // The order is: the child adds and sends 'a', the parent updates and sends 'u', the child
  // checks, removes and sends 'r'. The child is waiting for 'u' while the parent constructs its
  // registry, so its entry is not pruned.
  ChildProcess child([](Channel& channel) {
    auto registry = Registry();
    ServerEntry entry = Entry("pipe://child");
    entry.attributes["guid"].SetString("g-1");
    if (!registry->Add(entry) || !channel.Send('a') || !channel.Expect('u')) return false;
    // The parent has updated our entry.
    const auto& servers = registry->GetServers();
    if (servers.size() != 1 || servers[0].attributes.at("guid").GetString() != "g-2") return false;
    return registry->Remove("pipe://child") && channel.Send('r');
  });
  ASSERT_TRUE(child.channel().Expect('a'));
  auto registry = Registry();
  // Takes a copy, not a reference, because the entry is edited below and then passed to Update on
  // the same object.
  auto servers = registry->GetServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].pid, static_cast<uint32_t>(child.pid()));
  EXPECT_EQ(servers[0].attributes.at("guid").GetString(), "g-1");
  servers[0].attributes["guid"].SetString("g-2");
  ASSERT_TRUE(registry->Update(servers[0]));
  child.channel().Send('u');
  ASSERT_TRUE(child.channel().Expect('r'));
  EXPECT_TRUE(registry->GetServers().empty());
  EXPECT_EQ(child.Wait(), 0);
}

// Writers in two processes at once lose nothing: each change is made inside the mutex on the
// list as stored, never on a stale copy.
TEST_F(ServerListTest, ConcurrentWritersLoseNoEntries) {
  constexpr int kEach = 150;
  // Distinct prefixes keep the two writers' names apart, so a refused Add cannot be a mere
  // duplicate.
  auto addMany = [](const std::string& prefix) {
    auto registry = Registry();
    for (int i = 0; i < kEach; ++i) {
      ServerEntry entry = Entry(prefix + std::to_string(i));
      if (!registry->Add(entry)) return false;
    }
    return true;
  };
  ChildProcess child([&](Channel& channel) {
    // Stays alive until counted, or its entries would be pruned.
    return channel.Expect('g') && addMany("pipe://child-") && channel.Send('d') &&
           channel.Expect('q');
  });
  // Sent before the parent starts its own loop, so that both processes can write at the same time.
  child.channel().Send('g');
  EXPECT_TRUE(addMany("pipe://parent-"));
  ASSERT_TRUE(child.channel().Expect('d'));
  // This new registry prunes on construction, which is why the child is released with 'q' only
  // afterwards. The total is 2 * 150 = 300 entries.
  EXPECT_EQ(Registry()->GetServers().size(), 2u * kEach);
  child.channel().Send('q');
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(ServerListTest, ConstructionPrunesEntriesOfDeadProcesses) {
  ChildProcess child([](Channel&) {
    ServerEntry entry = Entry("pipe://dead");
    return Registry()->Add(entry);  // the object goes, the entry stays
  });
  ASSERT_EQ(child.Wait(), 0);
  auto before = Registry();  // pruned here already
  EXPECT_TRUE(before->GetServers().empty());

  // Entries of living processes, and of pid 0, stay; the ids that cannot be processes go.
  Block block;
  auto registry = Registry();
  ServerEntry alive = Entry("pipe://alive");
  ASSERT_TRUE(registry->Add(alive));
  // Add would turn a pid of 0 into this process's id, so an update is used to get a stored 0.
  ASSERT_TRUE(registry->Update(Entry("pipe://alive", 0)));
  ServerEntry self = Entry("pipe://self");
  ASSERT_TRUE(registry->Add(self));
  // One id of a child that has ended, and two above INT32_MAX: 0x80000000 is INT32_MAX + 1, and
  // 0xFFFFFFFF would be -1 if narrowed to a signed 32-bit pid.
  for (uint32_t pid : {static_cast<uint32_t>(child.pid()), 0x80000000u, 0xFFFFFFFFu}) {
    ServerEntry dead = Entry("pipe://pid" + std::to_string(pid), pid);
    ASSERT_TRUE(registry->Add(dead));
  }
  // Entries are checked for living processes only on construction, so all five remain visible
  // here. The new registry on the next line drops the three dead ones.
  EXPECT_EQ(registry->GetServers().size(), 5u);
  EXPECT_EQ(Names(*Registry()), (std::vector<std::string>{"pipe://alive", "pipe://self"}));
}

TEST_F(ServerListTest, ProcessLiveness) {
  EXPECT_TRUE(IsProcessAlive(getpid()));
  EXPECT_TRUE(IsProcessAlive(1));  // exists; EPERM counts as alive for another user
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{INT32_MAX} + 1, int64_t{0xFFFFFFFF}}) {
    EXPECT_FALSE(IsProcessAlive(pid)) << pid;
  }
}

// The block's bytes follow the documented layout exactly: these vectors are written by hand
// from the wire format, not by the library under test.
TEST_F(ServerListTest, BlockLayoutMatchesTheFormat) {
  Block block;
  ASSERT_TRUE(block.ok());
  auto registry = Registry();
  // Constructing a registry over an empty list leaves the counter alone, so the Add below makes it
  // 1.
  EXPECT_EQ(block.counter(), 0u);
  ServerEntry entry = Entry("pipe://a", 5);
  entry.attributes["k"].SetInt64(7);
  entry.attributes["b"].SetBool(true);
  ASSERT_TRUE(registry->Add(entry));
  // The server's 30 bytes are 10 for the name, 2 for the pid and 9 for each attribute; its own tag
  // and length make 32. Attribute "b" precedes "k" although it was set second. The literals are
  // split before "b" because that letter is a hex digit and would otherwise join the escape \x01.
  const std::string expected(
      "\x0a\x1e"                      // List.servers, 30 bytes
      "\x0a\x08pipe://a"              //   name
      "\x10\x05"                      //   pid 5
      "\x1a\x07\x0a\x01" "b\x12\x02\x10\x01"  //   attribute "b": bool_value true
      "\x1a\x07\x0a\x01" "k\x12\x02\x18\x07", //   attribute "k": int64_value 7
      32);
  EXPECT_EQ(block.counter(), 1u);
  EXPECT_EQ(block.Data(expected.size()), expected);
  EXPECT_TRUE(block.TailIsZeroFrom(expected.size()));

  // The shorter list must leave no old bytes behind: after removing the only entry the whole data
  // area is zero.
  ASSERT_TRUE(registry->Remove("pipe://a"));
  EXPECT_EQ(block.counter(), 2u);
  EXPECT_TRUE(block.TailIsZeroFrom(0));

  // A block written by another host is read, whatever counter it left.
  block.Write(expected, 0xFFFFFFFF);
  const auto& servers = registry->GetServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0], entry);
  ServerEntry next = Entry("pipe://n", 6);
  ASSERT_TRUE(registry->Add(next));
  EXPECT_EQ(block.counter(), 0u);  // wraps
  EXPECT_EQ(Names(*Registry()), (std::vector<std::string>{"pipe://a", "pipe://n"}));
}

struct BlockCase {
  const char* label;
  std::string data;
  std::vector<std::string> names;  // the servers read
  // The first server's attribute "v", when the case checks one.
  Variant::Type type = Variant::Type::None;
};

// Value-parameterised tests need a fixture derived from TestWithParam, so the runtime directory is
// declared again here.
class GarbageBlockTest : public ::testing::TestWithParam<BlockCase> {
 protected:
  ScopedRuntimeDirectory dir_;
};

TEST_P(GarbageBlockTest, ParsesAsFarAsItGoes) {
  const BlockCase& c = GetParam();
  // The registry is constructed before the bytes are planted, so its pruning pass does not run
  // over them and the test sees plain reading.
  auto registry = Registry();
  Block block;
  block.Write(c.data, 9);
  EXPECT_EQ(Names(*registry), c.names);
  // Type::None means that the case checks no attribute, so the lookup of "v" is skipped.
  if (!c.names.empty() && c.type != Variant::Type::None) {
    const auto& attributes = registry->GetServers()[0].attributes;
    ASSERT_EQ(attributes.count("v"), 1u);
    EXPECT_EQ(attributes.at("v").GetType(), c.type);
  }
}

// Takes ints so that values such as 0xff can stand in braces without a narrowing error where char
// is signed. Zero bytes are kept.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Server "s" with pid 1 and the given serialised attributes.
std::string Server(const std::string& attributes) {
  std::string server = Bytes({0x0a, 0x01, 's', 0x10, 0x01}) + attributes;
  // The length is written as a single byte, which is a valid varint only up to 127, so
  // `attributes` must stay short. With none, the result is 0a 05 followed by the five bytes of
  // name and pid.
  return Bytes({0x0a, static_cast<int>(server.size())}) + server;
}

// Wraps `value`, the already encoded value field, as attribute "v". The single length byte sets
// the same limit of 127 as in Server.
std::string Attribute(const std::string& value) {
  std::string body = Bytes({0x0a, 0x01, 'v'}) + value;
  return Bytes({0x1a, static_cast<int>(body.size())}) + body;
}

// Damage costs only what cannot be read: servers before it are kept, and one lacking a pid is
// dropped without losing the next. HugeLength claims 0xFFFFFFFF bytes. In
// TwoFieldsTakeTheFirstInOrder, field 6 (tag 0x32) comes first in the bytes, yet field 2 (tag
// 0x10, the bool) wins, so the order is that of field numbers. In the repeated attribute, the
// second value, field 4 (tag 0x20), replaces the bool. Tag 0x78 is field 15, unknown to the
// format, and its value is stepped over.
INSTANTIATE_TEST_SUITE_P(
    Blocks, GarbageBlockTest,
    ::testing::Values(
        BlockCase{"AllZero", "", {}},
        BlockCase{"OnlyGarbage", std::string(64, '\xff'), {}},
        BlockCase{"GarbageAfterAServer", Server("") + std::string(40, '\xff'), {"s"}},
        BlockCase{"TruncatedSecondServer", Server("") + Bytes({0x0a, 0x40, 0x0a}), {"s"}},
        BlockCase{"ServerWithoutPidIsDropped", Bytes({0x0a, 0x03, 0x0a, 0x01, 'x'}) + Server(""),
                  {"s"}},
        BlockCase{"HugeLength", Bytes({0x0a, 0xff, 0xff, 0xff, 0xff, 0x0f}), {}},
        BlockCase{"AttributeWithoutValue", Server(Bytes({0x1a, 0x03, 0x0a, 0x01, 'v'})), {"s"},
                  Variant::Type::None},
        BlockCase{"TwoFieldsTakeTheFirstInOrder",
                  Server(Attribute(Bytes({0x12, 0x04, 0x32, 0x00, 0x10, 0x01}))), {"s"},
                  Variant::Type::Bool},
        BlockCase{"LaterAttributeOfTheSameNameWins",
                  Server(Attribute(Bytes({0x12, 0x02, 0x10, 0x01})) +
                         Attribute(Bytes({0x12, 0x02, 0x20, 0x03}))),
                  {"s"}, Variant::Type::UInt64},
        BlockCase{"UnknownFieldsAreSkipped",
                  Server(Bytes({0x78, 0x05})) + Server(""), {"s", "s"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServerListTest, AListThatWouldNotFitIsNotStored) {
  auto registry = Registry();
  ServerEntry small = Entry("pipe://small");
  ASSERT_TRUE(registry->Add(small));
  Block block;
  const uint32_t counter = block.counter();

  ServerEntry big = Entry("pipe://big");
  // The value alone is as large as the data area, so with its name and length prefixes the list
  // must overflow.
  big.attributes["blob"].SetBytes(std::string(format::kDataSize, 'x'));
  EXPECT_FALSE(registry->Add(big));
  ServerEntry grown = small;
  grown.attributes["blob"].SetBytes(std::string(format::kDataSize, 'x'));
  EXPECT_FALSE(registry->Update(grown));
  EXPECT_EQ(block.counter(), counter);
  const auto& servers = registry->GetServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0], small);

  // Exactly full still fits; one byte more does not.
  ServerEntry fill = Entry("pipe://fill");
  fill.attributes["f"].SetBytes("z");  // the list now ends in a non-zero byte
  ASSERT_TRUE(registry->Add(fill));
  // Finds the length of the stored list by scanning back over the zero tail. This works only
  // because the list ends in 'z'; a final zero byte would be taken for padding.
  const size_t used = [&] {
    size_t n = format::kDataSize;
    const std::string data = block.Data(n);
    while (n > 0 && data[n - 1] == 0) --n;
    return n;
  }();
  // Grow the bytes value so the list takes the whole area: the length prefixes of the value,
  // the attribute value, the attribute and the server each grow from one byte to three.
  const size_t spare = format::kDataSize - used - 8 + 1;
  fill.attributes["f"].SetBytes(std::string(spare, 'y'));
  ASSERT_TRUE(registry->Update(fill));
  // A non-zero last byte proves that the list reaches the very end of the area.
  EXPECT_NE(block.Data(format::kDataSize).back(), 0);
  fill.attributes["f"].SetBytes(std::string(spare + 1, 'y'));
  EXPECT_FALSE(registry->Update(fill));
  EXPECT_EQ(Registry()->GetServers().size(), 2u);
}

TEST_F(ServerListTest, UnmappedBlockFailsEveryChange) {
  // Another user of the name made the block too small to map.
  std::unique_ptr<SharedMemory> tiny(SharedMemory::Create("test", 4096, false));
  ASSERT_FALSE(tiny->HasError());
  // Create opens the existing 4096-byte block without resizing it, so mapping the full registry
  // size fails. The object still exists; it refuses changes and lists nothing.
  auto registry = Registry();
  ServerEntry entry = Entry("pipe://x");
  EXPECT_FALSE(registry->Add(entry));
  EXPECT_FALSE(registry->Update(entry));
  EXPECT_FALSE(registry->Remove("pipe://x"));
  EXPECT_TRUE(registry->GetServers().empty());
}

// Each attribute type survives the trip through the block into another process's view.
TEST_F(ServerListTest, AttributeTypesRoundTrip) {
  ServerEntry entry = Entry("pipe://types");
  entry.attributes["bool"].SetBool(true);
  entry.attributes["int"].SetInt64(-1234567890123);
  entry.attributes["uint"].SetUInt64(0xFFFFFFFFFFFFFFFFull);
  entry.attributes["double"].SetDouble(-2.5e-300);
  entry.attributes["string"].SetString("text");
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  entry.attributes["bytes"].SetBytes(std::string("\0\x01\xff", 3));
  // Indexing alone creates the attribute with type None, so a name without a value has to survive
  // too.
  entry.attributes["none"];
  ASSERT_TRUE(Registry()->Add(entry));
  // Started after Add, so the child's copy of `entry` already holds the parent's pid. The parent
  // is alive, so the child's registry does not prune the entry.
  ChildProcess child([&](Channel&) {
    auto registry = Registry();
    const auto& servers = registry->GetServers();
    return servers.size() == 1 && servers[0] == entry;
  });
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace kova::ipc
