// Paint path against the real engine: pixels, dirty rectangles, frame rate of static pages,
// resize and transparency.
#include "engine_test_support.h"

namespace kova::engine::testing_support {
namespace {

// The block covers x 100..179 and y 50..89. The tests poll (120, 60) because it lies inside the
// block and also inside the smaller 300 x 200 and 320 x 240 views used further down.
constexpr const char* kBlockPage =
    "<html><head><title>Block</title><style>html,body{margin:0;background:#fff}"
    "#b{position:absolute;left:100px;top:50px;width:80px;height:40px;background:#f00}"
    "</style></head><body><div id=b></div></body></html>";

// Pixel() returns 0xAARRGGBB, so comparing with these values also demands full opacity, not just
// the colour.
constexpr uint32_t kRed = 0xFFFF0000, kWhite = 0xFFFFFFFF;

using EnginePaintTest = EngineTest;

TEST_F(EnginePaintTest, SolidBlockAppearsAtItsPixels) {
  server_->Page("/block", kBlockPage);
  ASSERT_TRUE(StartEngine());
  ASSERT_TRUE(Open(server_->Url("/block")));
  // Until the first paint Pixel() returns 0xDEADBEEF, which equals no colour tested here, so the
  // wait cannot end before a frame has arrived.
  ASSERT_TRUE(PumpUntil([&] { return client_->Pixel(120, 60) == kRed; }))
      << std::hex << client_->Pixel(120, 60);
  EXPECT_EQ(client_->paint_width, 640);
  EXPECT_EQ(client_->paint_height, 480);
  // Inside at both corners, outside right next to them.
  EXPECT_EQ(client_->Pixel(100, 50), kRed);
  EXPECT_EQ(client_->Pixel(179, 89), kRed);
  EXPECT_EQ(client_->Pixel(99, 50), kWhite);
  EXPECT_EQ(client_->Pixel(180, 89), kWhite);
  EXPECT_EQ(client_->Pixel(179, 90), kWhite);
  EXPECT_EQ(client_->Pixel(5, 5), kWhite);
}

TEST_F(EnginePaintTest, FullChromiumBinaryPaintsTheSame) {
  server_->Page("/block", kBlockPage);
  // Fills the settings by hand instead of calling StartEngine(), to name the browser binary
  // directly. TearDown() shuts the engine down in the same way for both routes.
  CefSettings settings;
  settings.cache_path = profile_dir_;
  settings.browser_subprocess_path = "/usr/lib/chromium/chromium";
  ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, nullptr, nullptr));
  ASSERT_TRUE(Open(server_->Url("/block")));
  ASSERT_TRUE(PumpUntil([&] { return client_->Pixel(120, 60) == kRed; }))
      << std::hex << client_->Pixel(120, 60);
  EXPECT_EQ(client_->paint_width, 640);
  EXPECT_EQ(client_->paint_height, 480);
  EXPECT_EQ(client_->Pixel(99, 50), kWhite);
}

TEST_F(EnginePaintTest, SmallAnimationDirtiesItsAreaOnlyAndStaticPageStopsPainting) {
  // The square moves 40 px in 10 steps over 0.5 s, so 4 px every 50 ms. Its left edge stays within
  // 300..340 and its right edge within 320..360.
  server_->Page("/anim",
                "<html><style>body{margin:0;background:#fff}"
                "#m{position:absolute;left:300px;top:200px;width:20px;height:20px;"
                "background:#00f;animation:a 0.5s steps(10) infinite alternate}"
                "@keyframes a{from{transform:translateX(0)}to{transform:translateX(40px)}}"
                "</style><body><div id=m></div></body></html>");
  server_->Page("/static", kBlockPage);
  ASSERT_TRUE(StartEngine());
  ASSERT_TRUE(Open(server_->Url("/anim")));
  ASSERT_TRUE(PumpUntil([&] { return client_->paints >= 12; }));
  // After the first full frame every paint stays on the moving square's path: x 300..360,
  // y 200..220, a small part of the 640 x 480 view.
  for (size_t i = 1; i < client_->paint_rects.size(); ++i) {
    // Sums the rectangles of one paint. The whole path is 60 x 20 = 1200 pixels, far below the
    // limit of 30720, while a full repaint would be 307200.
    int64_t area = 0;
    for (const CefRect& r : client_->paint_rects[i]) {
      area += static_cast<int64_t>(r.width) * r.height;
      EXPECT_GE(r.x, 300);
      EXPECT_LE(r.x + r.width, 360);
      EXPECT_GE(r.y, 200);
      EXPECT_LE(r.y + r.height, 220);
    }
    EXPECT_GT(area, 0);
    EXPECT_LT(area, 640 * 480 / 10);
  }
  // The square is somewhere on its path, whole: 20 blue pixels in a row at y 210.
  int blue = 0;
  // The scan reaches 10 px past both ends of the path. OnPaint copies dirty rectangles only, so a
  // strip the square has left but that was not reported would stay blue and push the count above
  // 20.
  for (int x = 290; x < 370; ++x) blue += client_->Pixel(x, 210) == 0xFF0000FF;
  EXPECT_EQ(blue, 20);

  // A page without change paints once, then not again.
  client_->browser->GetMainFrame()->LoadURL(server_->Url("/static"));
  // The animated page is white at (120, 60), so red here can only come from the new document,
  // although browser, client and pixel buffer are the same.
  ASSERT_TRUE(PumpUntil([&] { return client_->Pixel(120, 60) == kRed; }));
  // Half a second lets paints that still belong to the page load finish; the counter read after it
  // is the baseline for the quiet second that follows.
  PumpFor(500);
  const int settled = client_->paints;
  PumpFor(1000);
  EXPECT_EQ(client_->paints, settled);
}

TEST_F(EnginePaintTest, ResizeRepaintsAtTheNewSizeAndInvalidateRepaintsWhole) {
  server_->Page("/block", kBlockPage);
  ASSERT_TRUE(StartEngine());
  auto browser = Open(server_->Url("/block"));
  ASSERT_TRUE(browser);
  ASSERT_TRUE(PumpUntil([&] { return client_->Pixel(120, 60) == kRed; }));
  // The new size has to be stored before WasResized(), because GetViewRect() hands the engine
  // these two fields when it asks for the view again.
  client_->width = 300;
  client_->height = 200;
  browser->GetHost()->WasResized();
  ASSERT_TRUE(PumpUntil([&] { return client_->paint_width == 300 && client_->paint_height == 200; }));
  // OnPaint zeroes the buffer when the frame size changes, so this red was painted at 300 x 200
  // and is not left over from the 640 x 480 frame.
  ASSERT_TRUE(PumpUntil([&] { return client_->Pixel(120, 60) == kRed; }));
  EXPECT_EQ(client_->Pixel(299, 199), kWhite);

  // Taken before Invalidate() so that the wait sees only a later paint; the last entry of
  // paint_rects then belongs to that paint.
  const int before = client_->paints;
  browser->GetHost()->Invalidate(PET_VIEW);
  ASSERT_TRUE(PumpUntil([&] { return client_->paints > before; }));
  ASSERT_EQ(client_->paint_rects.back().size(), 1u);
  EXPECT_EQ(client_->paint_rects.back()[0], CefRect(0, 0, 300, 200));
}

// A client that resizes its view as each new document starts (when the page being left is no
// longer the engine's active one, so a screencast restart is refused there).
class ResizeOnLoadStartClient : public RecordingClient {
 public:
  // Starting from 640 x 480, the first call gives 300 x 200, the next 320 x 240, and so on in
  // turn. The size therefore differs at each start, and WasResized() always announces a real
  // change.
  void OnLoadStart(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> frame) override {
    RecordingClient::OnLoadStart(b, frame);
    width = width == 300 ? 320 : 300;
    height = height == 200 ? 240 : 200;
    b->GetHost()->WasResized();
  }
};

// Every new document paints, at the size set while it started.
TEST_F(EnginePaintTest, ResizeAsANewDocumentStartsStillPaintsIt) {
  server_->Page("/green", "<html><body style='margin:0;background:#0f0'></body></html>");
  server_->Page("/blue", "<html><body style='margin:0;background:#00f'></body></html>");
  ASSERT_TRUE(StartEngine());
  CefRefPtr<ResizeOnLoadStartClient> client = new ResizeOnLoadStartClient();
  auto browser = Open(server_->Url("/green"), false, client);
  ASSERT_TRUE(browser);
  // Round 0 checks the document Open() loaded; later rounds navigate, with green on even and blue
  // on odd numbers, so neighbouring documents never share a colour.
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE("navigation " + std::to_string(i));
    const bool green = i % 2 == 0;
    const uint32_t color = green ? 0xFF00FF00 : 0xFF0000FF;
    if (i > 0) browser->GetMainFrame()->LoadURL(server_->Url(green ? "/green" : "/blue"));
    ASSERT_TRUE(PumpUntil([&] {
      // Both conditions are needed: the colour rules out the previous document's frame, and the
      // width rules out a frame of the new document painted before its resize took effect.
      return client->paint_width == client->width && client->Pixel(10, 10) == color;
    })) << std::hex << client->Pixel(10, 10) << std::dec << " at width " << client->paint_width;
  }
}

class ScaledClient : public RecordingClient {
 public:
  // Returning true tells the engine that info was filled in. GetViewRect() is not overridden, so
  // the view size stays in unscaled units.
  bool GetScreenInfo(CefRefPtr<CefBrowser>, CefScreenInfo& info) override {
    info.device_scale_factor = 2.0f;
    return true;
  }
};

TEST_F(EnginePaintTest, ScaleFactorReachesThePageAndFramesKeepTheViewSize) {
  server_->Page("/ratio", std::string(kBlockPage) +
                              "<script>console.log('ratio:'+devicePixelRatio)</script>");
  ASSERT_TRUE(StartEngine());
  CefRefPtr<ScaledClient> client = new ScaledClient();
  client->width = 320;
  client->height = 240;
  ASSERT_TRUE(Open(server_->Url("/ratio"), false, client));
  EXPECT_TRUE(PumpUntil([&] { return client->HasConsole("ratio:2"); }));
  // If frames came in device pixels, 640 x 480, this point would be (60, 30) on the page, outside
  // the block and white. Red shows that page and frame coordinates agree.
  ASSERT_TRUE(PumpUntil([&] { return client->Pixel(120, 60) == kRed; }))
      << std::hex << client->Pixel(120, 60) << " " << std::dec << client->paint_width;
  EXPECT_EQ(client->paint_width, 320);
  EXPECT_EQ(client->paint_height, 240);
}

TEST_F(EnginePaintTest, TransparentBrowserKeepsAlphaZeroWherePageIsTransparent) {
  server_->Page("/clear",
                "<html><style>html,body{margin:0;background:transparent}"
                "#b{position:absolute;left:10px;top:10px;width:50px;height:50px;background:#0f0}"
                "#h{position:absolute;left:100px;top:10px;width:50px;height:50px;"
                "background:rgba(0,0,255,0.5)}</style><body><div id=b></div><div id=h></div>");
  ASSERT_TRUE(StartEngine());
  ASSERT_TRUE(Open(server_->Url("/clear"), /*transparent=*/true));
  ASSERT_TRUE(PumpUntil([&] { return client_->Pixel(30, 30) == 0xFF00FF00; }))
      << std::hex << client_->Pixel(30, 30);
  // The point lies outside both boxes. Only the alpha byte is compared; an unpainted view would
  // give 0xDE from the 0xDEADBEEF marker.
  EXPECT_EQ(client_->Pixel(300, 300) >> 24, 0u);
  // Half-transparent blue is premultiplied: alpha ~128 and blue ~128, never above alpha.
  const uint32_t half = client_->Pixel(120, 30);
  // 0.5 x 255 is 127.5, and the tolerance of 3 absorbs rounding. Without premultiplication the
  // blue byte would be 255.
  EXPECT_NEAR(static_cast<int>(half >> 24), 128, 3);
  EXPECT_NEAR(static_cast<int>(half & 0xFF), 128, 3);
}

}  // namespace
}  // namespace kova::engine::testing_support
