// Browsers against the real engine: load and display events, history, zoom, dialogs, several
// browsers, engine restart and an engine that dies under a running browser.
#include <signal.h>

#include <cmath>

#include "base/clock.h"
#include "engine_test_support.h"

namespace kova::engine::testing_support {
namespace {

constexpr const char* kRedPage =
    "<html><head><title>Red page</title><style>html,body{margin:0;background:#f00}</style>"
    "</head><body></body></html>";
constexpr const char* kBluePage =
    "<html><head><title>Blue page</title><style>html,body{margin:0;background:#00f}</style>"
    "</head><body></body></html>";

using EngineBrowserTest = EngineTest;

TEST_F(EngineBrowserTest, LoadEventsTitleAndAddress) {
  server_->Page("/red", kRedPage);
  ASSERT_TRUE(StartEngine());
  auto browser = Open(server_->Url("/red"));
  ASSERT_TRUE(browser);
  EXPECT_EQ(client_->created, 1);  // OnAfterCreated ran inside CreateBrowserSync
  EXPECT_EQ(client_->browser->GetIdentifier(), browser->GetIdentifier());
  ASSERT_TRUE(WaitLoaded(client_.get()));
  ASSERT_GE(client_->loads.size(), 2u);
  EXPECT_EQ(client_->loads[0].kind, "start");
  EXPECT_EQ(client_->loads[0].url, server_->Url("/red"));
  EXPECT_EQ(client_->loads[1].kind, "end");
  EXPECT_EQ(client_->loads[1].code, 200);
  ASSERT_FALSE(client_->addresses.empty());
  EXPECT_EQ(client_->addresses.back(), server_->Url("/red"));
  EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString(), server_->Url("/red"));
  EXPECT_TRUE(browser->GetMainFrame()->IsMain());
  EXPECT_TRUE(PumpUntil([&] { return !client_->titles.empty() && client_->titles.back() == "Red page"; }));
  EXPECT_TRUE(PumpUntil([&] { return !client_->is_loading && client_->loading_changes >= 2; }));
}

TEST_F(EngineBrowserTest, HttpErrorStatusAndNetworkErrorCodes) {
  server_->Page("/red", kRedPage);
  ASSERT_TRUE(StartEngine());
  auto browser = Open(server_->Url("/missing"));
  ASSERT_TRUE(browser);
  ASSERT_TRUE(WaitLoaded(client_.get()));
  EXPECT_TRUE(client_->HasLoad("end", 404));

  // A port nobody listens on: connection refused, reported with the engine's number.
  int closed_port;
  {
    TestServer gone;
    closed_port = gone.port();
  }
  const size_t before = client_->loads.size();
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  browser->GetMainFrame()->LoadURL(refused);
  ASSERT_TRUE(WaitLoaded(client_.get(), before));
  EXPECT_TRUE(client_->HasLoad("error", ERR_CONNECTION_REFUSED));
  EXPECT_EQ(client_->loads.back().url, refused);
}

TEST_F(EngineBrowserTest, BackAndForwardState) {
  server_->Page("/red", kRedPage);
  server_->Page("/blue", kBluePage);
  ASSERT_TRUE(StartEngine());
  auto browser = Open(server_->Url("/red"));
  ASSERT_TRUE(browser);
  ASSERT_TRUE(WaitLoaded(client_.get()));
  EXPECT_FALSE(browser->CanGoBack());
  size_t before = client_->loads.size();
  browser->GetMainFrame()->LoadURL(server_->Url("/blue"));
  ASSERT_TRUE(WaitLoaded(client_.get(), before));
  ASSERT_TRUE(PumpUntil([&] { return client_->can_back && !client_->is_loading; }));
  EXPECT_FALSE(client_->can_forward);
  EXPECT_TRUE(browser->CanGoBack());
  browser->GoBack();
  ASSERT_TRUE(PumpUntil([&] {
    return client_->can_forward && !client_->is_loading &&
           client_->addresses.back() == server_->Url("/red");
  }));
  EXPECT_FALSE(client_->can_back);
  browser->GoForward();
  EXPECT_TRUE(PumpUntil([&] { return client_->addresses.back() == server_->Url("/blue"); }));
}

TEST_F(EngineBrowserTest, ZoomLevelRoundTripAndScalesThePage) {
  server_->Page("/box",
                "<html><style>html,body{margin:0;background:#fff}"
                "#b{width:100px;height:100px;background:#f00}</style><body><div id=b></div>");
  ASSERT_TRUE(StartEngine());
  auto browser = Open(server_->Url("/box"));
  ASSERT_TRUE(browser);
  ASSERT_TRUE(PumpUntil([&] { return client_->Pixel(50, 50) == 0xFFFF0000; }));
  EXPECT_EQ(client_->Pixel(110, 50), 0xFFFFFFFFu);
  browser->GetHost()->SetZoomLevel(1.0);
  EXPECT_DOUBLE_EQ(browser->GetHost()->GetZoomLevel(), 1.0);
  // 1.2^1: the 100 px box is now 120 px wide.
  EXPECT_TRUE(PumpUntil([&] { return client_->Pixel(110, 50) == 0xFFFF0000; }));
  EXPECT_EQ(client_->Pixel(125, 50), 0xFFFFFFFFu);
  // The level holds for the next document.
  size_t before = client_->loads.size();
  browser->Reload();
  ASSERT_TRUE(WaitLoaded(client_.get(), before));
  PumpFor(300);
  EXPECT_EQ(client_->Pixel(110, 50), 0xFFFF0000u);
  EXPECT_DOUBLE_EQ(browser->GetHost()->GetZoomLevel(), 1.0);
}

TEST_F(EngineBrowserTest, AlertDoesNotBlockThePage) {
  server_->Page("/alert",
                "<html><body><script>alert('hello');var r=confirm('sure?');"
                "console.log('after dialogs '+r);</script></body></html>");
  ASSERT_TRUE(StartEngine());
  ASSERT_TRUE(Open(server_->Url("/alert")));
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("after dialogs false"); }));
  ASSERT_GE(client_->dialogs.size(), 2u);
  EXPECT_EQ(client_->dialogs[0], "hello");
}

TEST_F(EngineBrowserTest, TwoBrowsersPaintTheirOwnPagesAndCloseInOrder) {
  server_->Page("/red", kRedPage);
  server_->Page("/blue", kBluePage);
  ASSERT_TRUE(StartEngine());
  CefRefPtr<RecordingClient> second = new RecordingClient();
  second->width = 320;
  second->height = 240;
  auto a = Open(server_->Url("/red"));
  auto b = Open(server_->Url("/blue"), false, second);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->GetIdentifier(), b->GetIdentifier());
  EXPECT_FALSE(a->IsSame(b));
  ASSERT_TRUE(PumpUntil([&] {
    return client_->Pixel(10, 10) == 0xFFFF0000 && second->Pixel(10, 10) == 0xFF0000FF;
  }));
  EXPECT_EQ(second->paint_width, 320);
  b->GetHost()->CloseBrowser(false);
  ASSERT_TRUE(PumpUntil([&] { return second->closed == 1; }));
  EXPECT_EQ(client_->closed, 0);
  EXPECT_FALSE(b->GetMainFrame()->IsValid());
  EXPECT_TRUE(a->GetMainFrame()->IsValid());
  b->GetHost()->CloseBrowser(true);  // a second close does nothing
  PumpFor(200);
  EXPECT_EQ(second->closed, 1);
}

TEST_F(EngineBrowserTest, ShutdownClosesBrowsersAndEngineStartsAgain) {
  server_->Page("/red", kRedPage);
  ASSERT_TRUE(StartEngine());
  ASSERT_TRUE(Open(server_->Url("/red")));
  ASSERT_TRUE(PumpUntil([&] { return client_->Pixel(10, 10) == 0xFFFF0000; }));
  ASSERT_FALSE(ChildProcesses().empty());
  CefShutdown();
  EXPECT_EQ(client_->closed, 1);
  EXPECT_TRUE(ChildProcesses().empty());
  CefShutdown();  // idempotent
  EXPECT_FALSE(CefPostTask(TID_UI, CefCreateClosureTask([] {})));

  CefRefPtr<RecordingClient> again = new RecordingClient();
  ASSERT_TRUE(StartEngine());
  ASSERT_TRUE(Open(server_->Url("/red"), false, again));
  EXPECT_TRUE(PumpUntil([&] { return again->Pixel(10, 10) == 0xFFFF0000; }));
  bool ran = false;
  ASSERT_TRUE(CefPostTask(TID_UI, CefCreateClosureTask([&] { ran = CefCurrentlyOn(TID_UI); })));
  EXPECT_TRUE(PumpUntil([&] { return ran; }));
}

TEST_F(EngineBrowserTest, KilledEngineIsReportedAndNothingHangs) {
  server_->Page("/red", kRedPage);
  ASSERT_TRUE(StartEngine());
  auto browser = Open(server_->Url("/red"));
  ASSERT_TRUE(browser);
  ASSERT_TRUE(PumpUntil([&] { return client_->paints > 0; }));
  for (int pid : ChildProcesses()) kill(pid, SIGKILL);
  EXPECT_TRUE(PumpUntil([&] { return client_->closed == 1; }, 5000));
  // Calls on the dead browser and new creations return at once.
  const uint64_t start = kova::GetMonotonicTimeNs();
  browser->GetMainFrame()->LoadURL(server_->Url("/red"));
  browser->GetHost()->CloseBrowser(true);
  CefRefPtr<RecordingClient> late = new RecordingClient();
  EXPECT_FALSE(Open(server_->Url("/red"), false, late));
  EXPECT_LT(kova::GetMonotonicTimeNs() - start, 2000000000ull);
  EXPECT_EQ(late->created, 0);
  EXPECT_EQ(client_->closed, 1);
}

TEST_F(EngineBrowserTest, TasksRunOnTheirNamedThreads) {
  ASSERT_TRUE(StartEngine());
  std::atomic<int> io{0}, renderer{0};
  std::vector<int> order;
  ASSERT_TRUE(CefPostTask(TID_IO, CefCreateClosureTask([&] { io = CefCurrentlyOn(TID_IO) ? 1 : -1; })));
  ASSERT_TRUE(CefPostTask(TID_RENDERER, CefCreateClosureTask([&] {
    renderer = CefCurrentlyOn(TID_RENDERER) && !CefCurrentlyOn(TID_UI) ? 1 : -1;
  })));
  CefPostDelayedTask(TID_UI, CefCreateClosureTask([&] { order.push_back(2); }), 50);
  CefPostTask(TID_UI, CefCreateClosureTask([&] { order.push_back(1); }));
  EXPECT_TRUE(PumpUntil([&] { return io != 0 && renderer != 0 && order.size() == 2; }));
  EXPECT_EQ(io.load(), 1);
  EXPECT_EQ(renderer.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(CefCurrentlyOn(TID_IO));
}

}  // namespace
}  // namespace kova::engine::testing_support
