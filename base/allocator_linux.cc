#include "base/allocator.h"

#include <malloc.h>

namespace kova {

bool MapLargeBlocksApart() {
  // Setting the threshold also ends its growth (and the heaps' trim threshold keeps its default),
  // so the limit stays at this value for the life of the process.
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes)) == 1;
}

}  // namespace kova
