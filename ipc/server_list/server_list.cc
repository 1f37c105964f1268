#include "ipc/server_list/server_list.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc/server_list/registry_format.h"
#include "ipc/shared_memory/shared_memory.h"
#include "ipc/shared_memory/shared_mutex.h"
#include "proto/server_list.pb.h"

namespace kova::ipc {
namespace {

namespace format = registry_format;
namespace pb = server_list;
using shared_memory::SharedMemory;
using shared_memory::SharedMutex;

uint32_t ReadCounter(const uint8_t* block) {
  uint32_t counter;
  std::memcpy(&counter, block + format::kCounterOffset, sizeof counter);
  return counter;
}

// Holds the registry's named mutex for one operation.
class RegistryLock {
 public:
  explicit RegistryLock(SharedMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~RegistryLock() { mutex_.Unlock(); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  SharedMutex& mutex_;
};

class ServerListImpl final : public ServerList {
 public:
  explicit ServerListImpl(const std::string& name)
      : name_(name.empty() ? kDefaultName : name),
        mutex_(SharedMutex::Create(name_.c_str())),
        memory_(SharedMemory::Create(name_.c_str(), format::kBlockSize, false)),
        view_(static_cast<uint8_t*>(memory_->Map())) {
    Prune();
  }

  ~ServerListImpl() override = default;

  void ForEach(const std::function<bool(const ServerEntry&)>& visitor) override {
    // The visitor may call this object again (a Remove, say), which rebuilds the entries; it
    // therefore walks a copy, never the vector that such a call replaces.
    const std::vector<ServerEntry> entries = GetServers();
    for (const ServerEntry& entry : entries) {
      if (!visitor(entry)) break;
    }
  }

  const std::vector<ServerEntry>& GetServers() override {
    RegistryLock lock(*mutex_);
    Reload();
    BuildEntries();
    return entries_;
  }

  bool Add(ServerEntry& entry) override {
    RegistryLock lock(*mutex_);
    Reload();
    if (view_ == nullptr || Find(entry.name) >= 0) return false;
    if (entry.pid == 0) entry.pid = CurrentProcessId();
    pb::Server* server = list_.add_servers();
    server->set_name(entry.name);
    server->set_pid(static_cast<int32_t>(entry.pid));
    format::SetAttributes(entry, server);
    return Store();
  }

  bool Update(const ServerEntry& entry) override {
    RegistryLock lock(*mutex_);
    Reload();
    int index = Find(entry.name);
    if (view_ == nullptr || index < 0) return false;
    pb::Server* server = list_.mutable_servers(index);
    server->set_pid(static_cast<int32_t>(entry.pid));
    format::SetAttributes(entry, server);
    return Store();
  }

  bool Remove(const char* name) override {
    if (name == nullptr) return false;
    RegistryLock lock(*mutex_);
    Reload();
    if (view_ == nullptr) return false;
    auto* servers = list_.mutable_servers();
    for (int i = servers->size() - 1; i >= 0; --i) {
      if (servers->Get(i).name() == name) servers->DeleteSubrange(i, 1);
    }
    return Store();
  }

 private:
  // Removes the entries of processes that have ended. The removals happen inside the same
  // hold of the mutex (it is recursive for this thread), so that a server that takes over a
  // name meanwhile is never removed in its predecessor's place.
  void Prune() {
    RegistryLock lock(*mutex_);
    Reload();
    BuildEntries();
    std::vector<std::string> dead;
    for (const ServerEntry& entry : entries_) {
      if (entry.pid != 0 && !IsProcessAlive(entry.pid)) dead.push_back(entry.name);
    }
    for (const std::string& name : dead) Remove(name.c_str());
  }

  int Find(const std::string& name) const {
    for (int i = 0; i < list_.servers_size(); ++i) {
      if (list_.servers(i).name() == name) return i;
    }
    return -1;
  }

  // Brings list_ up to the block. The entries GetServers answered stay as they are: a caller
  // may hand one of them to Add, Update or Remove, which reload.
  void Reload() {
    if (view_ == nullptr) return;
    uint32_t counter = ReadCounter(view_);
    if (parsedCounter_ == 0 || counter != parsedCounter_) {
      format::ParseList(view_ + format::kDataOffset, format::kDataSize, &list_);
      parsedCounter_ = counter;
    }
  }

  // Rebuilds entries_ from list_ when the list has changed since the last build.
  void BuildEntries() {
    if (builtCounter_ != 0 && builtCounter_ == parsedCounter_) return;
    entries_ = format::EntriesFromList(list_);
    builtCounter_ = parsedCounter_;
  }

  // Writes list_ to the block and advances the counter. A list that would not fit is not
  // written; the cached list is then dropped so that the next reload reads the block again.
  bool Store() {
    if (!format::WriteList(list_, view_ + format::kDataOffset, format::kDataSize, &scratch_)) {
      parsedCounter_ = 0;
      builtCounter_ = 0;
      return false;
    }
    uint32_t counter = ReadCounter(view_) + 1;
    std::memcpy(view_ + format::kCounterOffset, &counter, sizeof counter);
    parsedCounter_ = counter;
    return true;
  }

  std::string name_;
  // Opened once, like the block: the lock and the block this object works on are the ones
  // their names referred to when it was made.
  std::unique_ptr<SharedMutex> mutex_;
  std::unique_ptr<SharedMemory> memory_;
  uint8_t* view_;
  uint32_t parsedCounter_ = 0;
  pb::List list_;
  uint32_t builtCounter_ = 0;
  std::vector<ServerEntry> entries_;
  std::vector<uint8_t> scratch_;
};

}  // namespace

ServerList* ServerList::Create(const std::string& name) { return new ServerListImpl(name); }

}  // namespace kova::ipc
