#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace kova::ipc::registry_format
