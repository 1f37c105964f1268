// Browsers against the real engine: load and display events, history, zoom, dialogs, several
// browsers, engine restart and an engine that dies under a running browser.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "engine/devtools/page/console_bound.h"
#include "engine_test_support.h"

namespace kova::engine::testing_support {
namespace {

// Drives a real engine from the test thread: a test registers its pages on the local server,
// starts the engine, opens a browser, and pumps messages until the client's records show the
// expected event or pixel. The client collects loads, titles, console lines, dialogs and paints as
// they arrive, so a later step that waits for a new load first notes how many records exist. Pages
// are plain coloured documents, which lets a single pixel tell whose page was painted. The later
// tests shut the engine down, kill or stop its processes, and replace the client or the
// application object to watch popups and command-line switches.
constexpr const char* kRedPage =
    "<html><head><title>Red page</title><style>html,body{margin:0;background:#f00}</style>"
    "</head><body></body></html>";
constexpr const char* kBluePage =
    "<html><head><title>Blue page</title><style>html,body{margin:0;background:#00f}</style>"
    "</head><body></body></html>";

using EngineBrowserTest = EngineTest;

// True when none of pids is (still) a child of this process.
bool NoneIsAChild(const std::vector<int>& pids) {
  // The child list is read once, so every pid is compared with the same snapshot. An empty pids
  // gives true at once; the hang test asserts that it found children before it relies on this
  // answer.
  const std::vector<int> now = ChildProcesses();
  return std::none_of(pids.begin(), pids.end(),
                      [&](int pid) { return std::find(now.begin(), now.end(), pid) != now.end(); });
}

TEST_F(EngineBrowserTest, LoadEventsTitleAndAddress) {
  server_->Page("/red", kRedPage);
  ASSERT_TRUE(StartEngine());
  auto browser = Open(server_->Url("/red"));
  ASSERT_TRUE(browser);
  EXPECT_EQ(client_->created, 1);  // OnAfterCreated ran inside CreateBrowserSync
  EXPECT_EQ(client_->browser->GetIdentifier(), browser->GetIdentifier());
  ASSERT_TRUE(WaitLoaded(client_.get()));
  // Both records must exist before they are indexed below; ASSERT leaves the test here, where
  // EXPECT would go on into a bad index.
  ASSERT_GE(client_->loads.size(), 2u);
  EXPECT_EQ(client_->loads[0].kind, "start");
  EXPECT_EQ(client_->loads[0].url, server_->Url("/red"));
  EXPECT_EQ(client_->loads[1].kind, "end");
  EXPECT_EQ(client_->loads[1].code, 200);
  ASSERT_FALSE(client_->addresses.empty());
  EXPECT_EQ(client_->addresses.back(), server_->Url("/red"));
  EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString(), server_->Url("/red"));
  EXPECT_TRUE(browser->GetMainFrame()->IsMain());
  // The title comes as an event of its own and may follow the end of the load, so it is polled
  // for. The empty check keeps back() off an empty vector.
  EXPECT_TRUE(PumpUntil([&] { return !client_->titles.empty() && client_->titles.back() == "Red page"; }));
  // A title set by script later is seen too.
  browser->GetMainFrame()->ExecuteJavaScript("document.title = 'Changed \u00e9'", "", 0);
  // The one character U+00E9 must come back as its two UTF-8 bytes, C3 A9.
  EXPECT_TRUE(PumpUntil([&] { return client_->titles.back() == "Changed \xC3\xA9"; }));
  // One load changes the loading state at least twice, to loading and back, so a count of two with
  // is_loading false means that both changes were reported.
  EXPECT_TRUE(PumpUntil([&] { return !client_->is_loading && client_->loading_changes >= 2; }));
}

TEST_F(EngineBrowserTest, HttpErrorStatusAndNetworkErrorCodes) {
  server_->Page("/red", kRedPage);
  ASSERT_TRUE(StartEngine());
  auto browser = Open(server_->Url("/missing"));
  ASSERT_TRUE(browser);
  ASSERT_TRUE(WaitLoaded(client_.get()));
  // A 404 is still an answer from a server: the load ends with the status as its code, and is not
  // reported as an error.
  EXPECT_TRUE(client_->HasLoad("end", 404));

  // A port nobody listens on: connection refused, reported with the engine's number.
  int closed_port;
  {
    // The port belongs to a live server for a moment and is given up at the end of the block, so
    // nothing of this test listens there when it is loaded.
    TestServer gone;
    closed_port = gone.port();
  }
  // The first load left records behind; passing their count to WaitLoaded makes it wait for a
  // record that comes after them.
  const size_t before = client_->loads.size();
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  browser->GetMainFrame()->LoadURL(refused);
  ASSERT_TRUE(WaitLoaded(client_.get(), before));
  EXPECT_TRUE(client_->HasLoad("error", ERR_CONNECTION_REFUSED));
  EXPECT_EQ(client_->loads.back().url, refused);
}

TEST_F(EngineBrowserTest, ASubFrameThatFailsIsTheFrameItsErrorNames) {
  int closed_port;
  {
    // As above, a server that lives only inside this block lends a port that refuses connections
    // afterwards.
    TestServer gone;
    closed_port = gone.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/inner";
  server_->Page("/outer", "<html><body><iframe src='" + refused + "'></iframe></body></html>");
  ASSERT_TRUE(StartEngine());
  ASSERT_TRUE(Open(server_->Url("/outer")));
  // The frame's error and the page's end are awaited separately, so the test does not depend on
  // which of them is reported first.
  ASSERT_TRUE(PumpUntil([&] { return client_->HasLoad("error", ERR_CONNECTION_REFUSED); }));
  EXPECT_TRUE(PumpUntil([&] { return client_->HasLoad("end", 200); }));  // the page itself loaded
  // Each error record must belong to the inner frame: its own address, not the main frame, and the
  // main frame as its parent. An error blamed on the page itself would fail all three checks.
  for (const LoadRecord& load : client_->loads) {
    if (load.kind != "error") continue;
    EXPECT_EQ(load.url, refused);
    EXPECT_FALSE(load.main_frame);
    EXPECT_TRUE(load.parent_is_main);
  }
}

TEST_F(EngineBrowserTest, BackAndForwardState) {
  server_->Page("/red", kRedPage);
  server_->Page("/blue", kBluePage);
  ASSERT_TRUE(StartEngine());
  auto browser = Open(server_->Url("/red"));
  ASSERT_TRUE(browser);
  ASSERT_TRUE(WaitLoaded(client_.get()));
  // With a single document in the history there is nothing to go back to.
  EXPECT_FALSE(browser->CanGoBack());
  size_t before = client_->loads.size();
  browser->GetMainFrame()->LoadURL(server_->Url("/blue"));
  ASSERT_TRUE(WaitLoaded(client_.get(), before));
  // The history flags come with loading-state events, so the test waits for the flag together with
  // a finished load before it reads the opposite flag.
  ASSERT_TRUE(PumpUntil([&] { return client_->can_back && !client_->is_loading; }));
  EXPECT_FALSE(client_->can_forward);
  EXPECT_TRUE(browser->CanGoBack());
  browser->GoBack();
  // Three conditions are needed together: the forward flag, the end of loading, and the red page's
  // address as the newest one reported. Any one alone could hold while the step back is still
  // under way.
  ASSERT_TRUE(PumpUntil([&] {
    return client_->can_forward && !client_->is_loading &&
           client_->addresses.back() == server_->Url("/red");
  }));
  // Red is the first history entry, so after the step back only forward remains.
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
  // Colours are 0xAARRGGBB. The red at x = 50 shows that the page has been painted, so that the
  // white at x = 110, beyond the 100 px box, is read from a real frame.
  ASSERT_TRUE(PumpUntil([&] { return client_->Pixel(50, 50) == 0xFFFF0000; }));
  EXPECT_EQ(client_->Pixel(110, 50), 0xFFFFFFFFu);
  browser->GetHost()->SetZoomLevel(1.0);
  EXPECT_DOUBLE_EQ(browser->GetHost()->GetZoomLevel(), 1.0);
  // 1.2^1: the 100 px box is now 120 px wide.
  EXPECT_TRUE(PumpUntil([&] { return client_->Pixel(110, 50) == 0xFFFF0000; }));
  // x = 125 lies beyond the scaled edge at 120, so it stays white; red here would mean a larger
  // factor than 1.2.
  EXPECT_EQ(client_->Pixel(125, 50), 0xFFFFFFFFu);
  // The level holds for the next document.
  size_t before = client_->loads.size();
  browser->Reload();
  ASSERT_TRUE(WaitLoaded(client_.get(), before));
  // The reloaded page looks the same as the one before, so no pixel can tell that the new document
  // was painted; a short wait gives its paint time to arrive.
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
  // The script logs this line only after both dialogs have returned, and the false shows that
  // confirm was answered as if it had been cancelled.
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("after dialogs false"); }));
  // alert and confirm each leave a record, in the order in which the page called them.
  ASSERT_GE(client_->dialogs.size(), 2u);
  EXPECT_EQ(client_->dialogs[0], "hello");
}

// A page that throws as fast as it can (uncaught errors with long messages from many timers, a
// flood of unhandled rejections) has no more of them reported than its console's bound a second:
// the surplus is dropped inside the page, before it costs the renderer and the pipe, also once
// the page has opened its document anew (which takes every listener off the window). The first
// ones of each second still arrive.
TEST_F(EngineBrowserTest, APagesUncaughtExceptionsAreBoundedInsideThePage) {
  // Forty timers each throw a message of more than 2000 characters, and one more timer rejects 100
  // promises a turn, all with a delay of 0. The log line at the end tells the test that the flood
  // has been set up.
  const std::string flood = R"(
    const long = 'x'.repeat(2000);
    for (let i = 0; i < 40; ++i) setInterval(() => { throw new Error('thrown ' + long); }, 0);
    setInterval(() => { for (let i = 0; i < 100; ++i) Promise.reject(new Error('rejected')); }, 0);
    console.log('throwing');)";
  server_->Page("/throws", "<html><body><script>" + flood + "</script></body></html>");
  // This page waits for its load event and a timer turn before it opens its document anew, then
  // starts the same flood in the rewritten document.
  server_->Page("/reopens", "<html><body><script>addEventListener('load', () => setTimeout(() => {"
                            "document.open(); document.write('<p>again</p>'); document.close();" +
                                flood + "}, 0));</script></body></html>");
  ASSERT_TRUE(StartEngine());
  for (const char* path : {"/throws", "/reopens"}) {
    SCOPED_TRACE(path);
    // A client of its own for each page starts the count of reported exceptions at zero.
    CefRefPtr<RecordingClient> client = new RecordingClient();
    CefRefPtr<CefBrowser> browser = Open(server_->Url(path), false, client);
    ASSERT_TRUE(browser);
    ASSERT_TRUE(PumpUntil([&] { return client->HasConsole("throwing"); }));
    // rfind with position 0 can match only at the start of the line, so this counts lines that
    // begin with "Uncaught" and not ones that merely contain the word.
    const auto reported = [&] {
      return std::count_if(client->console.begin(), client->console.end(),
                           [](const std::string& line) { return line.rfind("Uncaught", 0) == 0; });
    };
    const uint64_t start = kova::GetMonotonicTimeNs();
    PumpFor(3000);
    // The division rounds down and the 1 covers the second that has begun: 3.1 s measured gives 4.
    // The upper bound below adds one more, so it allows five seconds' worth of lines, which covers
    // those from before the clock started.
    const uint64_t seconds = (kova::GetMonotonicTimeNs() - start) / 1000000000 + 1;
    const auto count = reported();
    EXPECT_GE(count, kPageConsoleLinesPerSecond / 2) << "the page's exceptions did not arrive";
    EXPECT_LE(count, kPageConsoleLinesPerSecond * (seconds + 1))
        << count << " exceptions reported in " << seconds << " s";
    // Thrown errors alone could use up the whole allowance, so at least one line has to come from
    // a rejected promise.
    EXPECT_TRUE(std::any_of(client->console.begin(), client->console.end(), [](const std::string& l) {
      return l.rfind("Uncaught", 0) == 0 && l.find("rejected") != std::string::npos;
    })) << "no rejection arrived";
    // The browser is closed and its close awaited, so that this flood is not still running while
    // the next page is measured.
    browser->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(PumpUntil([&] { return client->closed > 0; }));
  }
}

TEST_F(EngineBrowserTest, TwoBrowsersPaintTheirOwnPagesAndCloseInOrder) {
  server_->Page("/red", kRedPage);
  server_->Page("/blue", kBluePage);
  ASSERT_TRUE(StartEngine());
  CefRefPtr<RecordingClient> second = new RecordingClient();
  // The second view has its own size, so paint_width shows that each client gets the frames of its
  // own browser.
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
  // Passing false asks the client through DoClose before the browser goes; the count of one below
  // shows that it was asked once.
  b->GetHost()->CloseBrowser(false);
  ASSERT_TRUE(PumpUntil([&] { return second->closed == 1; }));
  EXPECT_EQ(second->do_close, 1);  // asked first, since the close was not forced
  EXPECT_FALSE(second->browser);
  EXPECT_EQ(client_->closed, 0);
  // A closed browser still hands out a frame object, but one that reports itself as no longer
  // valid, while the other browser's frame is unaffected.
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
  // Children must exist before the shutdown, or finding none afterwards would prove nothing.
  ASSERT_FALSE(ChildProcesses().empty());
  CefShutdown();
  // Nothing is pumped between the shutdown and this check, so the close callback has to run inside
  // CefShutdown itself.
  EXPECT_EQ(client_->closed, 1);
  EXPECT_EQ(client_->do_close, 0);  // shutdown closes without asking
  EXPECT_TRUE(ChildProcesses().empty());
  CefShutdown();  // idempotent
  // With no engine running, a task is refused at once and not queued for a later start.
  EXPECT_FALSE(CefPostTask(TID_UI, CefCreateClosureTask([] {})));

  CefRefPtr<RecordingClient> again = new RecordingClient();
  ASSERT_TRUE(StartEngine());
  ASSERT_TRUE(Open(server_->Url("/red"), false, again));
  EXPECT_TRUE(PumpUntil([&] { return again->Pixel(10, 10) == 0xFFFF0000; }));
  bool ran = false;
  // The second start must bring back the task queues too, and the task checks that it really runs
  // on the UI thread.
  ASSERT_TRUE(CefPostTask(TID_UI, CefCreateClosureTask([&] { ran = CefCurrentlyOn(TID_UI); })));
  EXPECT_TRUE(PumpUntil([&] { return ran; }));
}

TEST_F(EngineBrowserTest, KilledEngineIsReportedAndNothingHangs) {
  server_->Page("/red", kRedPage);
  ASSERT_TRUE(StartEngine());
  auto browser = Open(server_->Url("/red"));
  ASSERT_TRUE(browser);
  ASSERT_TRUE(PumpUntil([&] { return client_->paints > 0; }));
  const std::vector<int> killed = ChildProcesses();
  // SIGKILL cannot be caught, so the engine gets no chance to say goodbye; the loss has to be
  // noticed from outside.
  for (int pid : killed) kill(pid, SIGKILL);
  EXPECT_TRUE(PumpUntil([&] { return client_->closed == 1; }, 5000));
  EXPECT_TRUE(PumpUntil([&] { return NoneIsAChild(killed); }, 5000));  // reaped
  // Calls on the dead browser return at once; the engine was started again, so a new browser
  // is created and paints.
  const uint64_t start = kova::GetMonotonicTimeNs();
  browser->GetMainFrame()->LoadURL(server_->Url("/red"));
  browser->GetHost()->CloseBrowser(true);
  // The limit is 2 s in nanoseconds: a call that waited for an answer from the dead engine would
  // run past it.
  EXPECT_LT(kova::GetMonotonicTimeNs() - start, 2000000000ull);
  CefRefPtr<RecordingClient> late = new RecordingClient();
  ASSERT_TRUE(Open(server_->Url("/red"), false, late));
  EXPECT_EQ(late->created, 1);
  EXPECT_TRUE(PumpUntil([&] { return late->Pixel(10, 10) == 0xFFFF0000; }));
  // The old client has heard of its close once; the CloseBrowser above and the new engine must not
  // report it again.
  EXPECT_EQ(client_->closed, 1);
}

TEST_F(EngineBrowserTest, HungEngineIsDetectedAndEnded) {
  server_->Page("/red", kRedPage);
  ASSERT_TRUE(StartEngine());
  ASSERT_TRUE(Open(server_->Url("/red")));
  ASSERT_TRUE(PumpUntil([&] { return client_->paints > 0; }));
  std::vector<int> engine = ChildProcesses();
  ASSERT_FALSE(engine.empty());
  // Stopped processes keep their pipes open, so nothing signals an end; only missing answers can
  // give the hang away.
  for (int pid : engine) kill(pid, SIGSTOP);  // alive but answering nothing
  // The idle probe goes unanswered: the engine is taken for hung within the hang time-out
  // (15 s) plus the probe interval (3 s), killed, and the browser reported closed.
  EXPECT_TRUE(PumpUntil([&] { return client_->closed == 1; }, 30000));
  // A process that is still stopped may run again and finish; for a pid that is already gone, kill
  // only returns an error.
  for (int pid : engine) kill(pid, SIGCONT);
  // The hung processes are gone (a new engine may run in their place).
  EXPECT_TRUE(PumpUntil([&] { return NoneIsAChild(engine); }, 5000));
}

TEST_F(EngineBrowserTest, EngineDiesWithItsParent) {
  // The engine's pid is known only in the forked process, so it travels back through this pipe.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The stand-in parent: starts an engine, tells its pid, then waits to be killed.
    close(report[0]);
    CefSettings settings;
    settings.cache_path = profile_dir_;
    // On failure -1 is sent, so the reader gets a number in either case and its check for a
    // positive pid fails, instead of its read waiting for nothing.
    int engine = CefInitialize(CefMainArgs(), settings, nullptr, nullptr) && !ChildProcesses().empty()
                     ? ChildProcesses()[0]
                     : -1;
    (void)!write(report[1], &engine, sizeof engine);
    // The child must not return from here, or a second copy of the test program would go on
    // running tests. It loops because pause returns after a handled signal.
    for (;;) pause();
  }
  // With this copy of the write end closed, read returns 0 if the child dies before it writes;
  // with the copy open, it would block.
  close(report[1]);
  int engine = -1;
  ASSERT_EQ(read(report[0], &engine, sizeof engine), static_cast<ssize_t>(sizeof engine));
  close(report[0]);
  ASSERT_GT(engine, 0);
  // Signal 0 sends nothing and only reports whether the process exists, so the engine is known to
  // be alive before its parent is killed.
  EXPECT_EQ(kill(engine, 0), 0);
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  // The engine got SIGKILL with its parent; once the system has reaped it the pid is gone.
  EXPECT_TRUE(PumpUntil([&] { return kill(engine, 0) != 0; }, 5000));
}

TEST_F(EngineBrowserTest, TasksRunOnTheirNamedThreads) {
  ASSERT_TRUE(StartEngine());
  // 0 means that the task has not run, 1 that it ran on the right thread and -1 that it ran on a
  // wrong one. The wait below therefore ends in both cases and the checks after it tell them
  // apart.
  std::atomic<int> io{0}, renderer{0};
  std::vector<int> order;
  ASSERT_TRUE(CefPostTask(TID_IO, CefCreateClosureTask([&] { io = CefCurrentlyOn(TID_IO) ? 1 : -1; })));
  ASSERT_TRUE(CefPostTask(TID_RENDERER, CefCreateClosureTask([&] {
    renderer = CefCurrentlyOn(TID_RENDERER) && !CefCurrentlyOn(TID_UI) ? 1 : -1;
  })));
  // The delayed task is posted first and must still run last, so the order {1, 2} shows that the
  // 50 ms are kept.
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

namespace kova::engine::testing_support {
namespace {

// Keeps popup browsers apart from the one that opened them, so the records of the base class
// describe the opener alone, and counts the popups' closes separately.
class PopupClient : public RecordingClient {
 public:
  bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& target_url,
                     const CefString&, cef_window_open_disposition_t, bool, const CefPopupFeatures&,
                     CefWindowInfo&, CefRefPtr<CefClient>&, CefBrowserSettings&, bool*) override {
    popup_urls.push_back(target_url.ToString());
    // Returning true refuses the window. '/red' arrives as a full address and is refused;
    // window.open('') arrives empty and is let through.
    return !target_url.empty();  // like the browser host: only windows without an address open
  }
  void OnAfterCreated(CefRefPtr<CefBrowser> b) override {
    if (b->IsPopup()) {
      popups.push_back(b);
    } else {
      RecordingClient::OnAfterCreated(b);
    }
  }
  void OnBeforeClose(CefRefPtr<CefBrowser> b) override {
    if (b->IsPopup()) {
      ++popups_closed;
    } else {
      RecordingClient::OnBeforeClose(b);
    }
  }
  std::vector<std::string> popup_urls;
  std::vector<CefRefPtr<CefBrowser>> popups;
  int popups_closed = 0;
};

TEST_F(EngineBrowserTest, WindowOpenGoesThroughOnBeforePopup) {
  server_->Page("/red", kRedPage);
  server_->Page("/opener",
                "<html><body style='margin:0'><button id=a style='width:100px;height:50px' "
                "onclick=\"window.open('/red')\">a</button><button id=b "
                "style='width:100px;height:50px' onclick=\"var w=window.open('');"
                "console.log('blank '+(w?'opened':'refused'))\">b</button>"
                "<script>console.log('ready')</script></body></html>");
  ASSERT_TRUE(StartEngine());
  CefRefPtr<PopupClient> client = new PopupClient();
  auto browser = Open(server_->Url("/opener"), false, client);
  ASSERT_TRUE(browser);
  ASSERT_TRUE(PumpUntil([&] { return client->HasConsole("ready") && client->paints > 0; }));
  CefMouseEvent event;
  event.x = 50, event.y = 25;  // button a: a window with an address, refused by the client
  // A click is a press followed by a release at the same point; the bool is false for the press
  // and true for the release.
  browser->GetHost()->SendMouseClickEvent(event, CefBrowserHost::MBT_LEFT, false, 1);
  browser->GetHost()->SendMouseClickEvent(event, CefBrowserHost::MBT_LEFT, true, 0);
  ASSERT_TRUE(PumpUntil([&] { return client->popup_urls.size() == 1; }));
  EXPECT_EQ(client->popup_urls[0], server_->Url("/red"));
  // A popup opened in spite of the refusal would arrive within this wait.
  PumpFor(300);
  EXPECT_TRUE(client->popups.empty());

  // The buttons are 100 px wide with no gap between them, so the second spans x = 100 to 200 and
  // 150 is its middle.
  event.x = 150;  // button b: a window without an address becomes a popup browser
  browser->GetHost()->SendMouseClickEvent(event, CefBrowserHost::MBT_LEFT, false, 1);
  browser->GetHost()->SendMouseClickEvent(event, CefBrowserHost::MBT_LEFT, true, 0);
  ASSERT_TRUE(PumpUntil([&] { return client->popups.size() == 1; }));
  EXPECT_TRUE(client->popup_urls.size() == 2 && client->popup_urls[1].empty());
  EXPECT_TRUE(client->popups[0]->IsPopup());
  EXPECT_FALSE(client->popups[0]->IsSame(browser));
  EXPECT_TRUE(PumpUntil([&] { return client->HasConsole("blank opened"); }));
  // Neither browser was closed by the test, so the shutdown has to close both, and each close must
  // reach its own counter once.
  CefShutdown();
  EXPECT_EQ(client->popups_closed, 1);
  EXPECT_EQ(client->closed, 1);
}

}  // namespace
}  // namespace kova::engine::testing_support

namespace kova::engine::testing_support {
namespace {

// Notes what the command line held when the callback ran and adds a switch of its own, so the test
// can tell that the program's switches were there before the callback.
class SwitchApp : public CefApp {
 public:
  void OnBeforeCommandLineProcessing(const CefString& process_type,
                                     CefRefPtr<CefCommandLine> command_line) override {
    saw_program_switch = command_line->HasSwitch("host-resolver-rules");
    empty_process_type = process_type.empty();
    command_line->AppendSwitch("disable-gpu");
  }
  bool saw_program_switch = false, empty_process_type = false;
  IMPLEMENT_REFCOUNTING(SwitchApp);
};

TEST_F(EngineBrowserTest, SettingsAndSwitchesReachTheEngine) {
  server_->Page("/who",
                "<html><body><script>console.log('ua:'+navigator.userAgent);"
                "console.log('host:'+location.hostname)</script></body></html>");
  // The program's own command line: its first argument is the application's, the rest are
  // the engine's switches (here: a name mapped to the loopback server).
  std::string rules = "--host-resolver-rules=MAP shop.example.test 127.0.0.1";
  std::vector<std::string> arguments = {"program", "SyncMemName=none", rules};
  std::vector<char*> argv;
  // argv points into the strings of arguments, so that vector must neither change nor go away
  // before CefInitialize has read it.
  for (auto& argument : arguments) argv.push_back(argument.data());
  CefRefPtr<SwitchApp> app = new SwitchApp();
  CefSettings settings;
  settings.cache_path = profile_dir_ + "/nested/profile";  // parents are created
  settings.user_agent = "Shop/1.0 Test/2";
  settings.background_color = 0xFF00FF00;
  settings.log_file = profile_dir_ + "/engine.log";
  settings.log_severity = LOGSEVERITY_WARNING;
  ASSERT_TRUE(CefInitialize(CefMainArgs(static_cast<int>(argv.size()), argv.data()), settings,
                            app.get(), nullptr));
  EXPECT_TRUE(app->saw_program_switch);
  EXPECT_TRUE(app->empty_process_type);
  // The name has an address only through the mapping rule, so a loaded page shows that the switch
  // reached the engine.
  auto browser = Open("http://shop.example.test:" + std::to_string(server_->port()) + "/who");
  ASSERT_TRUE(browser);
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("host:shop.example.test"); }));
  // The page logs the user agent before the host, so once the host line is here this one needs no
  // wait.
  EXPECT_TRUE(client_->HasConsole("ua:Shop/1.0 Test/2"));
  // The page sets no background: the engine's background colour shows.
  EXPECT_TRUE(PumpUntil([&] { return client_->Pixel(300, 300) == 0xFF00FF00; }))
      << std::hex << client_->Pixel(300, 300);
  struct stat st;
  ASSERT_EQ(stat((profile_dir_ + "/engine.log").c_str(), &st), 0);
  // The log file may be read and written by its owner alone; below, the profile directory is
  // likewise closed to group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((profile_dir_ + "/nested/profile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(EngineBrowserTest, DisabledStorageAndWebglAreHiddenFromPages) {
  server_->Page("/features",
                "<html><body><script>var s;try{localStorage.setItem('k','v');s='ok'}"
                "catch(e){s=e.name}console.log('storage:'+s);"
                "console.log('webgl:'+(document.createElement('canvas').getContext('webgl')?"
                "'yes':'none'));console.log('2d:'+!!document.createElement('canvas')"
                ".getContext('2d'))</script></body></html>");
  ASSERT_TRUE(StartEngine());
  CefBrowserSettings restricted;
  restricted.local_storage = STATE_DISABLED;
  restricted.webgl = STATE_DISABLED;
  ASSERT_TRUE(Open(server_->Url("/features"), false, nullptr, restricted));
  // The 2d line is the last one the script logs, so the storage and webgl answers are in by then.
  // It also shows that canvases as such still work.
  ASSERT_TRUE(PumpUntil([&] { return client_->HasConsole("2d:true"); }));
  EXPECT_TRUE(client_->HasConsole("storage:SecurityError"));
  EXPECT_TRUE(client_->HasConsole("webgl:none"));

  // A second browser on the same engine with default settings can use storage: the restriction
  // belongs to a browser, not to the engine.
  CefRefPtr<RecordingClient> open = new RecordingClient();
  ASSERT_TRUE(Open(server_->Url("/features"), false, open));
  ASSERT_TRUE(PumpUntil([&] { return open->HasConsole("2d:true"); }));
  EXPECT_TRUE(open->HasConsole("storage:ok"));
}

TEST_F(EngineBrowserTest, SettingsWithLineBreaksAreRefused) {
  CefSettings settings;
  settings.cache_path = profile_dir_;
  // A line break here would end the User-Agent header and start a second one, so the start must
  // fail before any process is created.
  settings.user_agent = "Shop/1.0\r\nX-Injected: 1";
  EXPECT_FALSE(CefInitialize(CefMainArgs(), settings, nullptr, nullptr));
  EXPECT_TRUE(ChildProcesses().empty());
  // The bad user agent is taken back, so the next refusal can only come from the missing program.
  settings.user_agent = "";
  settings.browser_subprocess_path = "/nonexistent/engine";
  EXPECT_FALSE(CefInitialize(CefMainArgs(), settings, nullptr, nullptr));
  EXPECT_TRUE(StartEngine());  // and a good start still works afterwards
}

}  // namespace
}  // namespace kova::engine::testing_support
