#include "engine/devtools/paint/paint_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/devtools/paint/png_decoder.h"
#include "engine/devtools/paint/png_encode_for_test.h"
#include "engine/devtools/paint/screencast_message_for_test.h"

namespace kova::engine {
namespace {

constexpr uint32_t kWidth = 64, kHeight = 48;

// An opaque RGB frame whose pixels depend on `seed`.
std::vector<uint8_t> FramePng(int seed) {
  std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 13 + seed * 71);
  return EncodePngForTest(kWidth, kHeight, 2, 8, rgb, kScreencastLikeEncoding);
}

bool WaitFor(const std::atomic<int>& counter, int value) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter.load() < value) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Eight browsers, each painting a changed frame in turn while the UI keeps the frame it painted
// last: each browser costs one frame buffer, and no buffer the UI still holds is written over.
TEST(PaintPipelineTest, BrowsersShareDecodeBuffersWithoutTouchingHeldFrames) {
  constexpr int kBrowsers = 8, kRounds = 6;
  const std::array<std::vector<uint8_t>, 3> pngs = {FramePng(0), FramePng(1), FramePng(2)};
  std::array<FrameImage, 3> expected;
  for (size_t i = 0; i < pngs.size(); ++i) {
    ASSERT_TRUE(DecodePngToBgra(pngs[i].data(), pngs[i].size(), &expected[i]));
  }
  const int64_t before = PaintPipeline::live_frame_buffers();
  {
    PaintPipeline pipeline;
    pipeline.Start();
    std::array<std::atomic<int>, kBrowsers> notified{};
    std::vector<std::shared_ptr<PaintChannel>> channels;
    for (int b = 0; b < kBrowsers; ++b) {
      channels.push_back(std::make_shared<PaintChannel>([&notified, b] { ++notified[b]; }));
    }
    std::array<PaintChannel::Delivery, kBrowsers> held;  // the UI's last frame of each browser
    std::array<int, kBrowsers> heldPng{};
    for (int round = 0; round < kRounds; ++round) {
      for (int b = 0; b < kBrowsers; ++b) {
        const int png = (round + b) % 3;
        pipeline.Submit(channels[b], ScreencastFrameMessage(pngs[png]));
        ASSERT_TRUE(WaitFor(notified[b], round + 1)) << "browser " << b << " round " << round;
        PaintChannel::Delivery delivery = channels[b]->Take();
        ASSERT_TRUE(delivery.frame);
        EXPECT_FALSE(delivery.rects.empty());
        held[b] = std::move(delivery);
        heldPng[b] = png;
        // Every frame the UI holds still shows what was decoded into it.
        for (int other = 0; other < kBrowsers; ++other) {
          if (!held[other].frame) continue;
          ASSERT_EQ(held[other].frame->bgra, expected[heldPng[other]].bgra)
              << "browser " << other << " after round " << round << " of browser " << b;
        }
      }
    }
    // One frame per browser (its previous one is the one the UI holds) and at most two free
    // buffers shared by all of them.
    EXPECT_LE(PaintPipeline::live_frame_buffers() - before, kBrowsers + 2);
    for (auto& channel : channels) channel->Stop();
    pipeline.Stop();
  }
  EXPECT_EQ(PaintPipeline::live_frame_buffers(), before);
}

// A 256x192 opaque frame (four by three tiles): a fixed pattern with the pixels of `changed`
// inverted.
constexpr int32_t kBigWidth = 256, kBigHeight = 192;
std::vector<uint8_t> ChangedPng(const std::vector<PixelRect>& changed, int32_t width = kBigWidth) {
  std::vector<uint8_t> rgb(size_t(width) * kBigHeight * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  for (const PixelRect& r : changed)
    for (int32_t y = r.y; y < r.y + r.height; ++y)
      for (int32_t x = r.x; x < r.x + r.width; ++x)
        for (int c = 0; c < 3; ++c) rgb[(size_t(y) * width + x) * 3 + c] ^= 0xFF;
  return EncodePngForTest(static_cast<uint32_t>(width), kBigHeight, 2, 8, rgb,
                          kScreencastLikeEncoding);
}

bool Inside(const PixelRect& r, int32_t x, int32_t y) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// Every pixel that differs between `from` and `to` lies in one of `rects`.
::testing::AssertionResult Covers(const std::vector<PixelRect>& rects, const FrameImage& from,
                                  const FrameImage& to) {
  for (int32_t y = 0; y < to.height; ++y)
    for (int32_t x = 0; x < to.width; ++x) {
      const size_t at = (size_t(y) * to.width + x) * 4;
      if (std::equal(&from.bgra[at], &from.bgra[at + 4], &to.bgra[at])) continue;
      bool covered = false;
      for (const PixelRect& r : rects) covered = covered || Inside(r, x, y);
      if (!covered) return ::testing::AssertionFailure() << "(" << x << ", " << y << ") left out";
    }
  return ::testing::AssertionSuccess();
}

// Frames the UI has not taken yet are delivered together: the rectangles cover every change
// since the frame it took last (not only the newest frame's), and once it took them the next
// delivery holds only what changed after; a frame of another size comes whole.
TEST(PaintPipelineTest, RectanglesOfFramesNotTakenYetAreDeliveredTogether) {
  const PixelRect first{4, 4, 20, 10}, second{200, 150, 30, 20}, third{100, 80, 12, 12};
  const std::vector<std::vector<uint8_t>> pngs = {
      ChangedPng({}), ChangedPng({first}), ChangedPng({first, second}),
      ChangedPng({first, second, third}), ChangedPng({}, kBigWidth + 64)};
  std::vector<FrameImage> images(pngs.size());
  for (size_t i = 0; i < pngs.size(); ++i) {
    ASSERT_TRUE(DecodePngToBgra(pngs[i].data(), pngs[i].size(), &images[i]));
  }
  PaintPipeline pipeline;
  pipeline.Start();
  std::atomic<int> notified{0};
  auto channel = std::make_shared<PaintChannel>([&notified] { ++notified; });
  const auto submit = [&](size_t frame) {
    const uint64_t before = pipeline.frames_decoded();
    pipeline.Submit(channel, ScreencastFrameMessage(pngs[frame]));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pipeline.frames_decoded() == before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pipeline.frames_decoded() > before;
  };
  const auto intersects = [](const std::vector<PixelRect>& rects, const PixelRect& area) {
    for (const PixelRect& r : rects) {
      if (r.x < area.x + area.width && area.x < r.x + r.width && r.y < area.y + area.height &&
          area.y < r.y + r.height) {
        return true;
      }
    }
    return false;
  };

  ASSERT_TRUE(submit(0));
  ASSERT_TRUE(WaitFor(notified, 1));
  PaintChannel::Delivery whole = channel->Take();
  ASSERT_TRUE(whole.frame);
  EXPECT_EQ(whole.rects, (std::vector<PixelRect>{{0, 0, kBigWidth, kBigHeight}}));

  // Two frames while the UI is busy elsewhere: one delivery, with both changes.
  ASSERT_TRUE(submit(1));
  ASSERT_TRUE(submit(2));
  PaintChannel::Delivery both = channel->Take();
  ASSERT_TRUE(both.frame);
  EXPECT_EQ(both.frame->bgra, images[2].bgra);
  EXPECT_TRUE(Covers(both.rects, images[0], images[2]));
  EXPECT_TRUE(Covers(both.rects, images[1], images[2]));
  EXPECT_TRUE(intersects(both.rects, first) && intersects(both.rects, second));

  // Taken: the next delivery is the next change alone.
  ASSERT_TRUE(submit(3));
  PaintChannel::Delivery after = channel->Take();
  ASSERT_TRUE(after.frame);
  EXPECT_TRUE(Covers(after.rects, images[2], images[3]));
  EXPECT_FALSE(intersects(after.rects, first) || intersects(after.rects, second));

  // Another size, on top of an undelivered frame: one rectangle of the new frame.
  ASSERT_TRUE(submit(2));
  ASSERT_TRUE(submit(4));
  PaintChannel::Delivery resized = channel->Take();
  ASSERT_TRUE(resized.frame);
  EXPECT_EQ(resized.rects, (std::vector<PixelRect>{{0, 0, kBigWidth + 64, kBigHeight}}));
  channel->Stop();
  pipeline.Stop();
}

}  // namespace
}  // namespace kova::engine
