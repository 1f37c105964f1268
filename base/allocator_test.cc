#include "base/allocator.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace kova {
namespace {

// Bytes the allocator holds in blocks mapped on their own.
size_t MappedApart() { return mallinfo2().hblkhd; }

// One decoded frame after another, as the paint path allocates them: each must come and go as
// its own mapping. With the allocator's default, the first one freed raises its limit and the
// next frames are cut from a heap, where their pages stay after free.
TEST(AllocatorTest, FrameSizedBlocksGoBackToTheSystemEveryTime) {
  if (!MapLargeBlocksApart()) GTEST_SKIP() << "this allocator takes no mapping threshold";
  for (const size_t bytes : {size_t{1280} * 720 * 4, kOwnMappingBytes, size_t{1920} * 1080 * 4}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << bytes << " bytes, round " << round);
      const size_t before = MappedApart();
      void* volatile block = std::malloc(bytes);
      ASSERT_NE(block, nullptr);
      std::memset(block, 0x5a, bytes);
      EXPECT_GE(MappedApart(), before + bytes);
      std::free(block);
      EXPECT_EQ(MappedApart(), before);
    }
  }
}

// Small blocks stay in the heaps: a mapping for each would cost a system call per message.
TEST(AllocatorTest, SmallBlocksStayInTheHeap) {
  if (!MapLargeBlocksApart()) GTEST_SKIP() << "this allocator takes no mapping threshold";
  const size_t before = MappedApart();
  void* volatile block = std::malloc(kOwnMappingBytes / 2);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(MappedApart(), before);
  std::free(block);
}

}  // namespace
}  // namespace kova
