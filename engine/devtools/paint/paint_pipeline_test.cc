#include "engine/devtools/paint/paint_pipeline.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/devtools/json/base64.h"
#include "engine/devtools/paint/png_decoder.h"
#include "engine/devtools/paint/png_encode_for_test.h"

namespace kova::engine {
namespace {

constexpr uint32_t kWidth = 64, kHeight = 48;

// An opaque RGB frame whose pixels depend on `seed`.
std::vector<uint8_t> FramePng(int seed) {
  std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 13 + seed * 71);
  return EncodePngForTest(kWidth, kHeight, 2, 8, rgb, kScreencastLikeEncoding);
}

MessagePtr ScreencastFrame(const std::vector<uint8_t>& png) {
  const std::string json =
      R"({"method":"Page.screencastFrame","params":{"sessionId":1,"data":")" +
      EncodeBase64({reinterpret_cast<const char*>(png.data()), png.size()}) + R"("}})";
  auto message = std::make_shared<InboundMessage>();
  message->bytes.assign(json.begin(), json.end());
  message->bytes.push_back('\0');
  message->doc.ParseInsitu(message->bytes.data());
  return message;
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
        pipeline.Submit(channels[b], ScreencastFrame(pngs[png]));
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

}  // namespace
}  // namespace kova::engine
