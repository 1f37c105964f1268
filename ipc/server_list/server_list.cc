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

Variant ToVariant(const pb::Attribute& attribute) {
  Variant variant;
  if (!attribute.has_value()) return variant;
  const pb::AttributeValue& value = attribute.value();
  if (value.has_bool_value()) {
    variant.SetBool(value.bool_value());
  } else if (value.has_int64_value()) {
    variant.SetInt64(value.int64_value());
  } else if (value.has_uint64_value()) {
    variant.SetUInt64(value.uint64_value());
  } else if (value.has_double_value()) {
    variant.SetDouble(value.double_value());
  } else if (value.has_string_value()) {
    variant.SetString(value.string_value());
  } else if (value.has_bytes_value()) {
    variant.SetBytes(value.bytes_value());
  }
  return variant;
}

void FromVariant(const Variant& variant, pb::AttributeValue* value) {
  switch (variant.GetType()) {
    case Variant::Type::None: break;
    case Variant::Type::Bool: value->set_bool_value(variant.GetBool()); break;
    case Variant::Type::Int64: value->set_int64_value(variant.GetInt64()); break;
    case Variant::Type::UInt64: value->set_uint64_value(variant.GetUInt64()); break;
    case Variant::Type::Double: value->set_double_value(variant.GetDouble()); break;
    case Variant::Type::String: value->set_string_value(variant.GetString()); break;
    case Variant::Type::Bytes: value->set_bytes_value(variant.GetBytes()); break;
  }
}

// Attributes in the order of the entry's map, that is by name.
void SetAttributes(const ServerEntry& entry, pb::Server* server) {
  server->clear_attributes();
  for (const auto& [name, variant] : entry.attributes) {
    pb::Attribute* attribute = server->add_attributes();
    attribute->set_name(name);
    FromVariant(variant, attribute->mutable_value());
  }
}

uint32_t ReadCounter(const uint8_t* block) {
  uint32_t counter;
  std::memcpy(&counter, block + format::kCounterOffset, sizeof counter);
  return counter;
}

// Holds the registry's named mutex for one operation.
class RegistryLock {
 public:
  explicit RegistryLock(const std::string& name) : mutex_(SharedMutex::Create(name.c_str())) {
    mutex_->Lock();
  }
  ~RegistryLock() { mutex_->Unlock(); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  std::unique_ptr<SharedMutex> mutex_;
};

class ServerListImpl final : public ServerList {
 public:
  explicit ServerListImpl(const std::string& name)
      : name_(name.empty() ? kDefaultName : name),
        memory_(SharedMemory::Create(name_.c_str(), format::kBlockSize, false)),
        view_(static_cast<uint8_t*>(memory_->Map())) {
    Prune();
  }

  ~ServerListImpl() override = default;

  void ForEach(const std::function<bool(const ServerEntry&)>& visitor) override {
    for (const ServerEntry& entry : GetServers()) {
      if (!visitor(entry)) break;
    }
  }

  const std::vector<ServerEntry>& GetServers() override {
    RegistryLock lock(name_);
    Reload();
    return entries_;
  }

  bool Add(ServerEntry& entry) override {
    RegistryLock lock(name_);
    Reload();
    if (view_ == nullptr || Find(entry.name) >= 0) return false;
    if (entry.pid == 0) entry.pid = CurrentProcessId();
    pb::Server* server = list_.add_servers();
    server->set_name(entry.name);
    server->set_pid(static_cast<int32_t>(entry.pid));
    SetAttributes(entry, server);
    return Store();
  }

  bool Update(const ServerEntry& entry) override {
    RegistryLock lock(name_);
    Reload();
    int index = Find(entry.name);
    if (view_ == nullptr || index < 0) return false;
    pb::Server* server = list_.mutable_servers(index);
    server->set_pid(static_cast<int32_t>(entry.pid));
    SetAttributes(entry, server);
    return Store();
  }

  bool Remove(const char* name) override {
    if (name == nullptr) return false;
    RegistryLock lock(name_);
    Reload();
    if (view_ == nullptr) return false;
    auto* servers = list_.mutable_servers();
    for (int i = servers->size() - 1; i >= 0; --i) {
      if (servers->Get(i).name() == name) servers->DeleteSubrange(i, 1);
    }
    return Store();
  }

 private:
  void Prune() {
    std::vector<std::string> dead;
    {
      RegistryLock lock(name_);
      Reload();
      for (const ServerEntry& entry : entries_) {
        if (entry.pid != 0 && !IsProcessAlive(entry.pid)) dead.push_back(entry.name);
      }
    }
    for (const std::string& name : dead) Remove(name.c_str());
  }

  int Find(const std::string& name) const {
    for (int i = 0; i < list_.servers_size(); ++i) {
      if (list_.servers(i).name() == name) return i;
    }
    return -1;
  }

  void Reload() {
    if (view_ == nullptr) return;
    uint32_t counter = ReadCounter(view_);
    if (parsedCounter_ == 0 || counter != parsedCounter_) {
      // Parsing stops at the first zero byte where a tag is expected, which reports failure
      // after the last server; what was read is kept either way, so garbage yields the servers
      // before it.
      list_.Clear();
      list_.ParsePartialFromArray(view_ + format::kDataOffset, format::kDataSize);
      parsedCounter_ = counter;
    }
    if (builtCounter_ != 0 && builtCounter_ == parsedCounter_) return;
    entries_.clear();
    entries_.reserve(list_.servers_size());
    for (const pb::Server& server : list_.servers()) {
      ServerEntry& entry = entries_.emplace_back();
      entry.name = server.name();
      entry.pid = static_cast<uint32_t>(server.pid());
      for (const pb::Attribute& attribute : server.attributes()) {
        entry.attributes[attribute.name()] = ToVariant(attribute);
      }
    }
    builtCounter_ = parsedCounter_;
  }

  // Writes list_ to the block. A list that would not fit is not written; the cached list is then
  // dropped so that the next reload reads the block's list again.
  bool Store() {
    size_t size = list_.ByteSizeLong();
    if (size > format::kDataSize) {
      parsedCounter_ = 0;
      builtCounter_ = 0;
      return false;
    }
    scratch_.resize(size);
    if (size > 0 && !list_.SerializePartialToArray(scratch_.data(), static_cast<int>(size))) {
      parsedCounter_ = 0;
      builtCounter_ = 0;
      return false;
    }
    uint32_t counter = ReadCounter(view_) + 1;
    std::memset(view_ + format::kDataOffset, 0, format::kDataSize);
    if (size > 0) std::memcpy(view_ + format::kDataOffset, scratch_.data(), size);
    std::memcpy(view_ + format::kCounterOffset, &counter, sizeof counter);
    parsedCounter_ = counter;
    return true;
  }

  std::string name_;
  std::unique_ptr<SharedMemory> memory_;
  uint8_t* view_;
  uint32_t parsedCounter_ = 0;
  pb::List list_;
  uint32_t builtCounter_ = 0;
  std::vector<ServerEntry> entries_;
  std::string scratch_;
};

}  // namespace

ServerList* ServerList::Create(const std::string& name) { return new ServerListImpl(name); }

}  // namespace kova::ipc
