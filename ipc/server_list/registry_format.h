#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipc/server_list/server_entry.h"

namespace kova::ipc::server_list {
class List;
class Server;
}  // namespace kova::ipc::server_list

namespace kova::ipc::registry_format {

// The registry block: the shared memory named after the registry ("Harrowen_" + name +
// ".shmem"), guarded by the named mutex "Harrowen_" + name. Native byte order (little-endian).
//
//   offset 0      4 bytes   change counter, uint32: 0 in a new block, +1 after every store
//                           (wrapping)
//   offset 4  65532 bytes   serialised kova.ipc.server_list.List, then zero bytes up to the end
//
//   +---------+--------------------------------------+--------------------+
//   | counter | List (protocol buffer)               | 00 00 ... 00       |
//   +---------+--------------------------------------+--------------------+
//   0         4                                                        65536
//
// A reader parses the whole data area; the first zero byte where a field tag is expected ends
// the list, so an all-zero area is an empty list. A list longer than the data area is never
// stored.
inline constexpr size_t kBlockSize = 65536;
inline constexpr size_t kCounterOffset = 0;
inline constexpr size_t kCounterSize = 4;
inline constexpr size_t kDataOffset = kCounterOffset + kCounterSize;
inline constexpr size_t kDataSize = kBlockSize - kDataOffset;

// Reads the list in `size` bytes of a data area into `list` (replacing it), as far as it
// parses: what precedes the first zero tag or the first garbage is kept, except a server left
// without its name or pid. Never fails on any input.
void ParseList(const uint8_t* data, size_t size, server_list::List* list);

// The entries of `list`, in list order. The first value field present, in the order bool,
// int64, uint64, double, string, bytes, gives an attribute's type; none gives None; a later
// attribute of the same name replaces an earlier one.
std::vector<ServerEntry> EntriesFromList(const server_list::List& list);

// Sets `server`'s attributes from `entry`'s, in name order.
void SetAttributes(const ServerEntry& entry, server_list::Server* server);

// Serialises `list` into `size` bytes at `data`, zero-filling the rest. False, and `data`
// untouched, when it does not fit. `scratch` is reused between calls.
bool WriteList(const server_list::List& list, uint8_t* data, size_t size,
               std::vector<uint8_t>* scratch);

}  // namespace kova::ipc::registry_format
