#include "tools/scene_host/image_buffer_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "ipc/shared_memory/shared_memory.h"

namespace kova::scene_host {
namespace {

using kova::ipc::shared_memory::SharedMemory;
using kova::scene::ImageBufferHeader;

// A source's side of one buffer: named memory of `size` bytes holding a header and pixels.
class ImageBufferViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.valid()); }

  uint8_t* MakeBuffer(uint32_t size) {
    memory_.reset(SharedMemory::Create(kName, size, false));
    auto* data = static_cast<uint8_t*>(memory_->Map());
    EXPECT_TRUE(data);
    return data;
  }

  static void WriteHeader(uint8_t* data, const ImageBufferHeader& h) {
    std::memcpy(data, &h.width, 4);
    std::memcpy(data + 4, &h.height, 4);
    std::memcpy(data + 8, &h.pitch, 4);
  }

  static constexpr const char* kName = "Scene_00112233445566AA";
  kova::test_support::ScopedRuntimeDir runtime_{"image_buffer_view_test."};
  std::unique_ptr<SharedMemory> memory_;
};

TEST_F(ImageBufferViewTest, ReadsRowsOfThePitchTheHeaderGives) {
  // 3 x 2 pixels in rows of 16 bytes (4 bytes of padding per row).
  const uint32_t size = 12 + 16 * 2;
  uint8_t* data = MakeBuffer(size);
  ASSERT_TRUE(data);
  WriteHeader(data, {3, 2, 16});
  const uint32_t rows[2][4] = {{1, 2, 3, 0xDEAD}, {4, 5, 6, 0xBEEF}};
  std::memcpy(data + 12, rows, sizeof(rows));

  auto view = ImageBufferView::Open(kName, size);
  ASSERT_TRUE(view);
  ImageBufferHeader header;
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(view->ReadPixels(&header, &pixels));
  EXPECT_EQ(header, (ImageBufferHeader{3, 2, 16}));
  EXPECT_EQ(pixels, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));

  // The mapping outlives the name: a source that unlinked the buffer leaves it readable.
  ASSERT_TRUE(memory_->Unlink());
  memory_.reset();
  EXPECT_TRUE(view->ReadPixels(&header, &pixels));
}

TEST_F(ImageBufferViewTest, AnnouncedSizesThatTheObjectDoesNotHaveOpenNothing) {
  ASSERT_TRUE(MakeBuffer(12 + 64));
  EXPECT_FALSE(ImageBufferView::Open(kName, 12 + 64 + 4096));              // larger than the object
  EXPECT_FALSE(ImageBufferView::Open(kName, 11));                          // smaller than a header
  EXPECT_FALSE(ImageBufferView::Open("Scene_FFFFFFFFFFFFFFFF", 12 + 64));  // no such buffer
  EXPECT_TRUE(ImageBufferView::Open(kName, 12 + 64));
}

// Headers a hostile or broken source writes into shared memory: none of them may make the host
// read outside its 12 + 64-byte mapping (run under ASan).
TEST_F(ImageBufferViewTest, HeadersThatDoNotFitTheMappingAreRefused) {
  const uint32_t size = 12 + 64;
  const ImageBufferHeader hostile[] = {
      {4, 5, 16},           // one row too many
      {5, 4, 16},           // pitch shorter than a row
      {1, 0x10000001, 16},  // pitch * height wraps in 32 bits
      {0x40000001, 1, 4},   // width * 4 wraps in 32 bits
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  uint8_t* data = MakeBuffer(size);
  ASSERT_TRUE(data);
  auto view = ImageBufferView::Open(kName, size);
  ASSERT_TRUE(view);
  for (const ImageBufferHeader& h : hostile) {
    WriteHeader(data, h);
    std::vector<uint32_t> pixels{7};
    EXPECT_FALSE(view->ReadPixels(nullptr, &pixels))
        << h.width << "x" << h.height << "/" << h.pitch;
    EXPECT_EQ(pixels, std::vector<uint32_t>{7});
  }
  WriteHeader(data, {4, 4, 16});  // exactly fills the mapping
  std::vector<uint32_t> pixels;
  EXPECT_TRUE(view->ReadPixels(nullptr, &pixels));
  EXPECT_EQ(pixels.size(), 16u);
}

}  // namespace
}  // namespace kova::scene_host
