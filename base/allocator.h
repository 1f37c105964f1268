#pragma once

#include <cstddef>

namespace kova {

// Blocks of at least this many bytes get a mapping of their own from the allocator. A decoded
// frame is one (1280x720 BGRA is 3.5 MiB), so is a large engine message.
inline constexpr size_t kOwnMappingBytes = size_t{1} << 20;

// Sets the process's allocator so that every block of kOwnMappingBytes or more is mapped on its
// own and goes back to the system when it is freed. By default the allocator raises that limit
// to the size of each large block freed, after which frame-sized blocks are cut from the heaps
// and their pages stay with the process (in holes between small blocks) long after the frame
// is gone. Call once, early in main, before other threads start. Answers false where the
// allocator takes no such setting (a sanitizer's own allocator); nothing changes then.
bool MapLargeBlocksApart();

}  // namespace kova
