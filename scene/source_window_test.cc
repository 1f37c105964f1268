#include "scene/source_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/shared_memory/shared_memory.h"
#include "ipc/shared_memory/shared_mutex.h"
#include "scene/image_buffer.h"
#include "scene/testing/test_host.h"

namespace kova::scene {
namespace {

using ipc::shared_memory::SharedMemory;
using ipc::shared_memory::SharedMutex;
using testing::Frame;
using testing::PairedSource;
using testing::Role;

// What a host sees of a buffer: opened by name (read-only) the way a host does it.
struct HostView {
  std::unique_ptr<SharedMemory> memory;
  const uint8_t* bytes = nullptr;

  uint32_t Word(size_t index) const {
    uint32_t value;
    std::memcpy(&value, bytes + index * 4, 4);
    return value;
  }
  uint32_t Pixel(uint32_t pitch, int row, int column) const {
    uint32_t value;
    std::memcpy(&value, bytes + kImageBufferHeaderSize + row * pitch + column * 4, 4);
    return value;
  }
};

// A 32-bit test image whose every pixel differs: (row << 16) | column, plus a marker byte.
std::vector<uint32_t> Pattern(int width, int height) {
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) pixels[y * width + x] = 0xA0000000u | (y << 16) | x;
  }
  return pixels;
}

class WindowTest : public PairedSource {
 protected:
  std::shared_ptr<SourceWindowImpl> MakeWindow(uint32_t requestId = 0) {
    std::shared_ptr<SourceWindowImpl> window;
    source_->CreateWindow(window, {0, 0, 100, 100}, requestId);
    return window;
  }

  // Opens the buffer announced by the last SceneBufferCreated, by the name recipe.
  HostView OpenLastBuffer() {
    const std::vector<Frame> created = host_->Of(SceneMessageId::SceneBufferCreated);
    EXPECT_FALSE(created.empty());
    HostView view;
    if (created.empty()) return view;
    const auto message = created.back().As<SceneBufferCreated>();
    const std::string name = ImageBufferName(source_->rendezvous().guid(), message.window_id(),
                                             static_cast<uint32_t>(message.size()));
    view.memory.reset(SharedMemory::Create(name.c_str(), message.size(), true));
    view.bytes = static_cast<const uint8_t*>(view.memory->Map());
    EXPECT_NE(view.bytes, nullptr) << name;
    return view;
  }

  // No image-buffer memory (or lock file) is left in the runtime directory.
  void ExpectNoBufferObjects(std::initializer_list<const char*> kinds) const {
    for (const char* kind : kinds) {
      for (const std::string& file : dir_.Files(kind)) {
        EXPECT_EQ(file.rfind("Harrowen_Scene_", 0), std::string::npos) << kind << "/" << file;
      }
    }
  }

  size_t Count(SceneMessageId id) const { return host_->Of(id).size(); }
  bool PumpFor(SceneMessageId id, size_t count) { return Pump([&] { return Count(id) >= count; }); }
};

INSTANTIATE_TEST_SUITE_P(BothRoles, WindowTest,
                         ::testing::Values(Role::SourceServes, Role::SourceJoins),
                         PairedSource::Name);

TEST_P(WindowTest, BufferIsNamedByTheConnectionGuidAndCarriesItsHeader) {
  std::shared_ptr<SourceWindowImpl> window = MakeWindow(7);
  window->CreateBuffer({8, 6, 40});
  ASSERT_TRUE(PumpFor(SceneMessageId::SceneBufferCreated, 1));
  EXPECT_EQ(host_->Of(SceneMessageId::SceneWindowCreated)[0].requestId, 7u);
  const auto created = host_->Of(SceneMessageId::SceneBufferCreated)[0].As<SceneBufferCreated>();
  EXPECT_EQ(created.size(), 12 + 40 * 6);
  EXPECT_EQ(created.window_id(), window->windowId());
  // A joined source names buffers with the host's guid, a serving one with its own.
  EXPECT_EQ(source_->rendezvous().guid() == "host-guid-1", GetParam() == Role::SourceJoins);
  EXPECT_EQ(window->buffer().name(),
            ImageBufferName(source_->rendezvous().guid(), window->windowId(), 252));
  const HostView view = OpenLastBuffer();
  ASSERT_NE(view.bytes, nullptr);
  EXPECT_EQ(view.Word(0), 8u);
  EXPECT_EQ(view.Word(1), 6u);
  EXPECT_EQ(view.Word(2), 40u);
}

// Three blits are one update with three rectangles in blit order, and exactly those pixels
// land in shared memory; the buffer's mutex is held from BeginPaint to EndPaint.
TEST_P(WindowTest, PaintWithThreeBlitsIsOneUpdate) {
  std::shared_ptr<SourceWindowImpl> window = MakeWindow();
  const ImageBufferHeader header{16, 12, 16 * 4 + 8};
  window->CreateBuffer(header);
  ASSERT_TRUE(PumpFor(SceneMessageId::SceneBufferCreated, 1));
  const HostView view = OpenLastBuffer();
  ASSERT_NE(view.bytes, nullptr);

  const std::vector<uint32_t> image = Pattern(20, 20);
  const SceneRect dst[3] = {{0, 0, 2, 3}, {5, 10, 8, 16}, {11, 0, 12, 16}};
  const SceneRect src[3] = {{1, 1, 3, 4}, {0, 14, 3, 20}, {19, 2, 20, 18}};
  window->BeginPaint(image.data(), 20 * 4);
  for (int i = 0; i < 3; ++i) window->Blit(dst[i], src[i]);

  // Another thread's view of the mutex: held during the paint, free after it.
  SharedMutex* probe = SharedMutex::Create(window->buffer().name().c_str());
  std::atomic<int> lockedDuringPaint{-1};
  std::thread([&] { lockedDuringPaint = probe->IsLocked() ? 1 : 0; }).join();
  window->EndPaint();
  std::atomic<int> lockedAfterPaint{-1};
  std::thread([&] { lockedAfterPaint = probe->IsLocked() ? 1 : 0; }).join();
  delete probe;
  EXPECT_EQ(lockedDuringPaint, 1);
  EXPECT_EQ(lockedAfterPaint, 0);

  ASSERT_TRUE(PumpFor(SceneMessageId::TargetBufferUpdated, 1));
  const std::vector<Frame> updates = host_->Of(SceneMessageId::TargetBufferUpdated);
  ASSERT_EQ(updates.size(), 1u);
  const auto update = updates[0].As<TargetBufferUpdated>();
  EXPECT_EQ(update.status(), 1);
  EXPECT_EQ(update.window_id(), window->windowId());
  ASSERT_EQ(update.dirty_rects_size(), 3);
  for (int i = 0; i < 3; ++i) {
    const RectType& r = update.dirty_rects(i);
    EXPECT_EQ((SceneRect{r.top(), r.left(), r.bottom(), r.right()}), dst[i]) << i;
  }

  // Every pixel of the buffer: copied from the image where a blit put it, else untouched (0).
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 16; ++x) {
      uint32_t expected = 0;
      for (int i = 0; i < 3; ++i) {
        const int sy = src[i].top + (y - dst[i].top), sx = src[i].left + (x - dst[i].left);
        if (y >= dst[i].top && x >= dst[i].left && sy < src[i].bottom && sx < src[i].right) {
          expected = image[sy * 20 + sx];
        }
      }
      ASSERT_EQ(view.Pixel(header.pitch, y, x), expected) << y << "," << x;
    }
  }
}

TEST_P(WindowTest, PaintsWithoutBlitsOrWithoutBeginStillSendOneUpdate) {
  std::shared_ptr<SourceWindowImpl> window = MakeWindow();
  window->CreateBuffer({4, 4, 16});
  const std::vector<uint32_t> image = Pattern(4, 4);
  window->BeginPaint(image.data(), 16);
  window->EndPaint();
  window->Blit({1, 1, 2, 2}, {0, 0, 1, 1});  // no paint: recorded, not copied
  window->EndPaint();
  ASSERT_TRUE(PumpFor(SceneMessageId::TargetBufferUpdated, 2));
  const std::vector<Frame> updates = host_->Of(SceneMessageId::TargetBufferUpdated);
  EXPECT_EQ(updates[0].As<TargetBufferUpdated>().dirty_rects_size(), 0);
  EXPECT_EQ(updates[1].As<TargetBufferUpdated>().dirty_rects_size(), 1);
  const HostView view = OpenLastBuffer();
  ASSERT_NE(view.bytes, nullptr);
  EXPECT_EQ(view.Pixel(16, 1, 1), 0u);
}

TEST_P(WindowTest, SetBoundsKeepsTheBufferAndANewBufferReplacesTheOld) {
  std::shared_ptr<SourceWindowImpl> window = MakeWindow();
  window->CreateBuffer({10, 10, 40});
  const std::string firstName = window->buffer().name();
  const void* firstData = window->buffer().data();
  window->SetBounds({1, 2, 3, 4});
  ASSERT_TRUE(PumpFor(SceneMessageId::SceneWindowUpdated, 1));
  const auto updated = host_->Of(SceneMessageId::SceneWindowUpdated)[0].As<SceneWindowUpdated>();
  EXPECT_EQ((SceneRect{updated.top(), updated.left(), updated.bottom(), updated.right()}),
            (SceneRect{1, 2, 3, 4}));
  EXPECT_EQ(updated.window_id(), window->windowId());
  EXPECT_EQ(window->buffer().name(), firstName);
  EXPECT_EQ(window->buffer().data(), firstData);
  EXPECT_EQ(Count(SceneMessageId::SceneBufferCreated), 1u);

  window->CreateBuffer({20, 10, 80});
  ASSERT_TRUE(PumpFor(SceneMessageId::SceneBufferCreated, 2));
  EXPECT_NE(window->buffer().name(), firstName);
  // The first block's name is gone; the second is there.
  std::unique_ptr<SharedMemory> old(SharedMemory::Create(firstName.c_str(), 412, true));
  EXPECT_TRUE(old->HasError());
  EXPECT_NE(OpenLastBuffer().bytes, nullptr);
}

// A window resized again and again keeps one lock file, the current buffer's: a replaced
// buffer's lock file goes with it. A host that still has the old mutex open keeps using it.
TEST_P(WindowTest, ReplacedBuffersLeaveNoLockFiles) {
  std::shared_ptr<SourceWindowImpl> window = MakeWindow();
  window->CreateBuffer({4, 1, 16});
  std::unique_ptr<SharedMutex> hostHeld(SharedMutex::Create(window->buffer().name().c_str()));
  ASSERT_FALSE(hostHeld->HasError());
  for (uint32_t height = 2; height <= 60; ++height) window->CreateBuffer({4, height, 16});
  auto bufferLockFiles = [&] {
    std::vector<std::string> names;
    for (const std::string& file : dir_.Files("mutex")) {
      if (file.rfind("Harrowen_Scene_", 0) == 0) names.push_back(file);
    }
    return names;
  };
  EXPECT_EQ(bufferLockFiles(), std::vector<std::string>{"Harrowen_" + window->buffer().name()});
  hostHeld->Lock();
  EXPECT_TRUE(hostHeld->IsLocked());
  EXPECT_NE(window->LockBuffer(), nullptr);
  window->EndPaint();
  hostHeld->Unlock();

  // A header that makes no buffer leaves no lock file either.
  window->CreateBuffer({800, 600, 3199});
  EXPECT_EQ(bufferLockFiles(), std::vector<std::string>{});
}

// Releasing the last holder closes the window: the host hears it once, the id leaves the map,
// every named object of the window is removed, and a closed window does nothing more.
TEST_P(WindowTest, ClosingRemovesTheWindowAndItsNamedObjects) {
  std::shared_ptr<SourceWindowImpl> window = MakeWindow();
  window->CreateBuffer({4, 4, 16});
  window->CreateBuffer({4, 5, 16});
  ASSERT_EQ(source_->windowCount(), 1u);
  window->Close();
  EXPECT_FALSE(window->IsValid());
  EXPECT_EQ(source_->windowCount(), 0u);
  EXPECT_EQ(window->LockBuffer(), nullptr);
  window->SetCursor(3);
  window->Close();
  window.reset();

  std::shared_ptr<SourceWindowImpl> released = MakeWindow();
  released->SetCursor(2);
  released.reset();
  ASSERT_TRUE(PumpFor(SceneMessageId::SceneWindowDestroyed, 2));
  ASSERT_TRUE(PumpFor(SceneMessageId::CursorChanged, 1));
  EXPECT_EQ(Count(SceneMessageId::SceneWindowDestroyed), 2u);
  const auto cursor = host_->Of(SceneMessageId::CursorChanged);
  ASSERT_EQ(cursor.size(), 1u);
  EXPECT_EQ(cursor[0].As<CursorChanged>().cursor(), 2);
  ExpectNoBufferObjects({"shm", "mutex"});
}

// Sizes come from the host. A header whose size reaches 2^31 (also by 32-bit wrap-around) or
// whose rows are shorter than its width makes no buffer and no announcement, and paints then
// write nothing; the update is still sent.
TEST_P(WindowTest, HostileHeadersMakeNoBuffer) {
  const ImageBufferHeader hostile[] = {
      {800, 600, 3199},
      {0x40000000u, 2, 0},
      {16384, 65536, 65536},
      {1, 0x7FFFFFFFu, 4},
  };
  std::shared_ptr<SourceWindowImpl> window = MakeWindow();
  const std::vector<uint32_t> image = Pattern(64, 64);
  for (const ImageBufferHeader& header : hostile) {
    window->CreateBuffer({4, 4, 16});  // a good buffer first: the hostile one must replace it
    window->CreateBuffer(header);
    EXPECT_EQ(window->buffer().data(), nullptr);
    EXPECT_EQ(window->LockBuffer(), nullptr);
    window->EndPaint();
    window->BeginPaint(image.data(), 64 * 4);
    window->Blit({0, 0, 64, 64}, {0, 0, 64, 64});
    window->EndPaint();
  }
  window->SetCursor(1);
  ASSERT_TRUE(PumpFor(SceneMessageId::CursorChanged, 1));
  EXPECT_EQ(Count(SceneMessageId::SceneBufferCreated), std::size(hostile));  // the good ones
  EXPECT_EQ(Count(SceneMessageId::TargetBufferUpdated), 2 * std::size(hostile));
  ExpectNoBufferObjects({"shm"});
}

// Blits reaching outside the buffer or outside the source image are clipped to both. The
// buffer ends exactly on a page boundary (12 + 20 * 409 = 8192), so a write past its end
// faults instead of passing unseen; every byte is compared with a pixel-by-pixel model.
TEST_P(WindowTest, BlitsAreClippedToTheBufferAndTheImage) {
  std::shared_ptr<SourceWindowImpl> window = MakeWindow();
  const ImageBufferHeader header{4, 409, 20};  // one spare pixel of padding per row
  window->CreateBuffer(header);
  ASSERT_TRUE(PumpFor(SceneMessageId::SceneBufferCreated, 1));
  const HostView view = OpenLastBuffer();
  ASSERT_NE(view.bytes, nullptr);

  constexpr int kImageWidth = 6, kImageHeight = 5;
  const std::vector<uint32_t> image = Pattern(kImageWidth, kImageHeight);
  struct Blit {
    SceneRect dst, src;
  };
  const Blit blits[] = {
      {{-2, -3, 0, 0}, {0, 0, 5, 6}},                        // above and left of the buffer
      {{407, 2, 0, 0}, {0, 0, 5, 6}},                        // past the last row and column
      {{100, 0, 0, 0}, {-3, -2, 2, 3}},                      // starts before the image
      {{200, 1, 0, 0}, {3, 4, 40, 40}},                      // ends past the image
      {{300, 0, 0, 0}, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}},
      {{INT32_MAX, INT32_MAX, 0, 0}, {0, 0, 5, 6}},
      {{INT32_MIN, INT32_MIN, 0, 0}, {0, 0, 5, 6}},
      {{50, 0, 0, 0}, {4, 5, 1, 1}},                         // inverted: nothing
  };
  std::vector<uint32_t> model(409 * 5, 0);  // 5 pixels per row of pitch 20
  window->BeginPaintWithSize(image.data(), kImageWidth * 4, kImageWidth, kImageHeight);
  for (const Blit& b : blits) {
    window->Blit(b.dst, b.src);
    for (int64_t sy = std::max<int64_t>(b.src.top, 0);
         sy < std::min<int64_t>(b.src.bottom, kImageHeight); ++sy) {
      for (int64_t sx = std::max<int64_t>(b.src.left, 0);
           sx < std::min<int64_t>(b.src.right, kImageWidth); ++sx) {
        const int64_t dy = int64_t{b.dst.top} + (sy - b.src.top);
        const int64_t dx = int64_t{b.dst.left} + (sx - b.src.left);
        if (dy >= 0 && dy < 409 && dx >= 0 && dx < 4) model[dy * 5 + dx] = image[sy * kImageWidth + sx];
      }
    }
  }
  window->EndPaint();
  for (int y = 0; y < 409; ++y) {
    for (int x = 0; x < 5; ++x) ASSERT_EQ(view.Pixel(20, y, x), model[y * 5 + x]) << y << "," << x;
  }
  EXPECT_NE(model[0], 0u);
  EXPECT_NE(model[408 * 5 + 3], 0u);
}

// A window still held when its source goes away turns inert: nothing is sent, nothing is
// locked, and releasing it later touches nothing of the source.
TEST_P(WindowTest, WindowOutlivingItsSourceIsInert) {
  std::shared_ptr<SourceWindowImpl> window = MakeWindow();
  window->CreateBuffer({4, 4, 16});
  ASSERT_TRUE(PumpFor(SceneMessageId::SceneBufferCreated, 1));
  source_.reset();
  EXPECT_FALSE(window->IsValid());
  EXPECT_EQ(window->LockBuffer(), nullptr);
  window->SetBounds({1, 1, 2, 2});
  window->EndPaint();
  window->Close();
  window.reset();
  ExpectNoBufferObjects({"shm", "mutex"});
}

}  // namespace
}  // namespace kova::scene
