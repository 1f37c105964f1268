#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipc/server_list/server_entry.h"

namespace kova::ipc {

// A registry of the IPC servers of this user: a named shared-memory block holding the list of
// servers (layout: ipc/server_list/registry_format.h), every access serialised by the named
// mutex of the same name, in any process. Entries of processes that have died are pruned when a
// registry object is constructed.
//
// One object is used by one thread at a time. Changes made through other objects, in this or
// another process, are seen on the next operation.
class ServerList {
 public:
  // The registry used when Create is given an empty name.
  static constexpr const char* kDefaultName = "Fernhollow IPC";

  // A registry object for the registry `name` (empty: kDefaultName), owned by the caller.
  // Creates the block when it does not exist yet. Never null.
  static ServerList* Create(const std::string& name);

  // Unmaps and closes the block; entries of this process stay in the registry.
  virtual ~ServerList() = default;

  // Reads the entries as GetServers does and calls `visitor` for each in list order until it
  // answers false. The visitor may use this object; it still sees the entries as they were read.
  virtual void ForEach(const std::function<bool(const ServerEntry&)>& visitor) = 0;

  // The entries as of this call, in list order. The reference stays valid until the next
  // GetServers or ForEach on this object, or its destruction: Add, Update and Remove leave it
  // alone, so an entry of it may be handed to them. Empty when the block could not be created
  // or mapped.
  virtual const std::vector<ServerEntry>& GetServers() = 0;

  // Appends `entry`. A pid of 0 is replaced by CurrentProcessId(), also in `entry`. False, and
  // no change, when an entry of that name exists, when the block is not mapped, or when the
  // list would no longer fit the block.
  virtual bool Add(ServerEntry& entry) = 0;

  // Gives the stored entry of `entry.name` the pid (also 0) and the attributes of `entry`.
  // False, and no change, when no entry has that name, when the block is not mapped, or when
  // the list would no longer fit the block.
  virtual bool Update(const ServerEntry& entry) = 0;

  // Rewrites the list without the entries named `name` (true also when there was none; the
  // change counter still advances). False for a null name or an unmapped block.
  virtual bool Remove(const char* name) = 0;
};

// The calling process's id.
uint32_t CurrentProcessId();

// True when a process of id `pid` exists (it may belong to another user). Ids of 0 or less, or
// above INT32_MAX, are never alive.
bool IsProcessAlive(int64_t pid);

}  // namespace kova::ipc
