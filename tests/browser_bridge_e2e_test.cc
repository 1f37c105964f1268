// The page bridge end to end: the reference host drives the real browser process over pages of
// loopback servers. The whitelisted names (www.example.org, sub.example.com, shop.example.com)
// and an outside name (other.test) are mapped to 127.0.0.1 with the engine's host mapping
// switch; the HTTPS server's certificate is made here and trusted by its key. Pages report what
// they see on their console; page calls reach the host as CallJavaScriptFunction.

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "tests/support/engine_binaries.h"
#include "tests/support/network_test_certs.h"
#include "proto/browser/browser_protocol.h"
#include "src/source/cef/built_in_pages.h"
#include "tests/browser_session.h"
#include "tests/support/https_pages.h"
#include "tests/support/recording_server.h"

namespace kova::browser_test {
namespace {

namespace browser = kova::scene::browser;
using browser::BrowserMessageId;
using kova::engine::testing_certs::KeyAndCert;
using kova::engine::testing_certs::MakeCert;
constexpr uint32_t kWait = 20000;

// Page texts; "PORT" is replaced with the HTTPS server's port when served.
const std::map<std::string, std::string>& Pages() {
  static const std::map<std::string, std::string> pages = {
      // Reports the page object as the page sees it, then what its two frames saw.
      {"/main", R"(<!DOCTYPE html><html><body>
        <iframe src="https://sub.example.com:PORT/frame"></iframe>
        <iframe src="https://other.test:PORT/frame"></iframe>
        <script>
        function seen() {
          if (typeof scene === 'undefined') return 'none';
          return 'enum=' + Object.keys(window).includes('scene') + ' greeting=' + scene.greeting +
                 ' empty=' + (typeof scene.box) +
                 ' boxfn=' + (scene.box ? typeof scene.box.f : '-');
        }
        var reports = [];
        window.addEventListener('message', function (e) {
          reports.push(e.data);
          if (reports.length == 2) console.log('frames:' + reports.sort().join(','));
        });
        window.addEventListener('load', function () {
          console.log('main:' + seen());
          var timer = setInterval(function () {
            if (typeof scene !== 'undefined' && scene.late === 'after') {
              clearInterval(timer);
              console.log('late:' + scene.late);
            }
          }, 20);
        });
        </script></body></html>)"},
      {"/frame", R"(<!DOCTYPE html><html><body><script>
        parent.postMessage(location.hostname + '=' +
            (typeof scene === 'undefined' ? 'none' : 'greeting:' + scene.greeting), '*');
        </script></body></html>)"},
      // Calls the host function `ask` as the test tells it through the page data `plan`.
      {"/caller", R"(<!DOCTYPE html><html><body><script>
        var answers = 0;
        function callback(v) {
          answers++;
          console.log('answer' + answers + ':' + (Array.isArray(v) ? 'array:' + v.length + ':' +
                      v.join('+') : typeof v + ':' + v));
        }
        window.addEventListener('load', function () {
          if (sessionStorage.getItem('done')) { console.log('called again'); return; }
          if (typeof scene === 'undefined' || !scene.ask) { console.log('no-ask'); return; }
          if (scene.launchTestHarness) scene.launchTestHarness(callback);
          scene.ask('first', callback);
          scene.ask(callback, 'second');
          scene.ask(42);
          scene.ask('a', 'b', callback);
          scene.ask();
          // Over http the page reloads last: calls are handled in order, so the second
          // document shows that every call above was handled (none is reported to the host).
          if (location.protocol == 'http:') {
            sessionStorage.setItem('done', '1');
            scene.reload();
          }
          console.log('called');
        });
        </script></body></html>)"},
      {"/reloader", R"(<!DOCTYPE html><html><body><script>
        window.addEventListener('load', function () {
          if (sessionStorage.getItem('reloaded')) { console.log('reloaded'); return; }
          sessionStorage.setItem('reloaded', '1');
          scene.reload();
        });
        </script></body></html>)"},
      {"/bar", R"(<!DOCTYPE html><html><body><script>
        function writeUrl(u) { console.log('bar-url:' + u); }
        function writeCertHolder(t) { console.log('bar-cert:' + t); }
        function contentSize(w, h) { console.log('bar-size:' + w + 'x' + h); }
        </script></body></html>)"},
      {"/sizer", R"(<!DOCTYPE html><html><body><script>
        // Waits for the host's go: a host navigation also reloads the bar.
        var timer = setInterval(function () {
          if (typeof scene === 'undefined' || scene.go !== 'now') return;
          clearInterval(timer);
          scene.ContentSizeUpdate(320);  // one argument: an ordinary call
          scene.ContentSizeUpdate(640, 480);
          location.href = '/bar#moved';
        }, 20);
        </script></body></html>)"},
      // Fetches a built-in page from its own origin and hands status, type and text to the host.
      {"/fetcher", R"(<!DOCTYPE html><html><body><script>
        window.addEventListener('load', function () {
          fetch('/shop/simplecheckout/loading?x=1').then(function (r) {
            var head = r.status + ' ' + r.statusText + ' ' + r.headers.get('content-type');
            return r.text().then(function (t) { scene.report(head + '\n' + t); });
          }).catch(function (e) { console.log('fetch failed ' + e); });
        });
        </script></body></html>)"},
      {"/styled", R"(<!DOCTYPE html><html><head><title>styled</title></head><body><script>
        function scrollbarSheets() {
          var n = 0;
          for (var i = 0; i < document.styleSheets.length; ++i) {
            var rules = document.styleSheets[i].cssRules;
            if (rules.length == 7 &&
                rules[0].selectorText == '::-webkit-scrollbar-thumb:window-inactive' &&
                rules[6].cssText.indexOf('html') == 0) n++;
          }
          return n;
        }
        window.addEventListener('load', function () {
          setTimeout(function () {
            var before = scrollbarSheets();
            var own = new __scInternalExt.CustomScrollbar();
            own.activate(); own.activate();
            console.log('ext:' + typeof __scInternalExt.CustomScrollbar + ',' +
                        typeof __scInternalExt.DisableTextSelect + ' sheets:' + before + '->' +
                        scrollbarSheets() + ' select:' +
                        getComputedStyle(document.body).webkitUserSelect);
          }, 200);
        });
        </script></body></html>)"},
  };
  return pages;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string WithPort(std::string text, int port) {
  for (size_t at = text.find("PORT"); at != std::string::npos; at = text.find("PORT", at)) {
    text.replace(at, 4, std::to_string(port));
  }
  return text;
}

// Serves Pages() over HTTPS (or HTTP) on 127.0.0.1 until destroyed: the loopback test server
// without recording.
class Server : public HttpsPageServer {
 public:
  explicit Server(const KeyAndCert* tls) : HttpsPageServer(tls) {
    for (const auto& [path, html] : Pages()) {
      On(path, [this, text = html](const httplib::Request&, httplib::Response& r) {
        r.set_header("Cache-Control", "no-store");
        r.set_content(WithPort(text, https_port), "text/html; charset=utf-8");
      });
    }
    Start();
  }
  int https_port = 0;  // set before the first request
};

struct Call {
  uint32_t id = 0;
  std::string name;
  std::string argument;
  bool hasArgument = false;
  uint32_t windowId = 0;
};

class BridgeE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    cert_ = MakePagesCert();
    https_ = std::make_unique<Server>(&cert_);
    http_ = std::make_unique<Server>(nullptr);
    ASSERT_GT(https_->port(), 0);
    ASSERT_GT(http_->port(), 0);
    https_->https_port = http_->https_port = https_->port();
    SessionOptions options;
    options.program = KOVA_BROWSER_SOURCE;
    if (!binary_.empty()) options.args.push_back("--engine-binary=" + binary_);
    std::string error;
    // The request whitelist lets every page load; the test certificate (its own issuer) is
    // accepted by its issuer's name.
    ASSERT_TRUE(StartForHttpsPages(session_, options, cert_, &error, [this] {
      session_.OnMessage<browser::CallJavaScriptFunction>(
          BrowserMessageId::CallJavaScriptFunction, [this](const auto& m) {
            calls_.push_back({m.callback_id(), m.name(), m.argument(), m.has_argument(),
                              m.window_id()});
          });
    })) << error;
  }

  std::string Https(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(https_->port()) + path;
  }
  std::string Http(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(http_->port()) + path;
  }

  uint32_t OpenWindow(const std::string& barUrl = "", uint32_t barHeight = 0) {
    const uint32_t request = session_.SendCreateWindow(800, 600, barUrl, barHeight);
    return session_.WaitForWindow(request, kWait);
  }

  bool Load(uint32_t window, const std::string& url) {
    const size_t from = session_.events().size();
    session_.Navigate(window, url);
    const int at = session_.WaitForLoad(window, from, kWait, url);
    return at >= 0 && session_.events()[at].a == browser::Finished;
  }

  // The text after `prefix` of the first console line after `from` that starts with it.
  std::string Console(const std::string& prefix, size_t from = 0) {
    const std::string full = "Console " + prefix;
    const int at = session_.WaitForEvent(
        from, [&](const Event& e) { return e.text.rfind(full, 0) == 0; }, kWait);
    return at < 0 ? "(none)" : session_.events()[at].text.substr(full.size());
  }

  std::string EventLines(size_t from) const {
    std::string lines;
    for (size_t i = from; i < session_.events().size(); ++i) {
      lines += session_.events()[i].text + "\n";
    }
    return lines;
  }

  bool WaitForCalls(size_t count) {
    return session_.Pump([&] { return calls_.size() >= count; }, kWait);
  }

  void RegisterData(uint32_t window, const std::string& name, const std::string& value,
                    const std::string& object = "") {
    browser::RegisterJavaScriptData m;
    m.set_name(name);
    m.set_value(value);
    m.set_object_name(object);
    m.set_window_id(window);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::RegisterJavaScriptData), m);
  }
  void RegisterFunction(uint32_t window, const std::string& name,
                        const std::string& object = "") {
    browser::RegisterJavaScriptFunction m;
    m.set_name(name);
    m.set_object_name(object);
    m.set_window_id(window);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::RegisterJavaScriptFunction), m);
  }
  void Answer(uint32_t window, uint32_t id, const std::string& result, bool isJson) {
    browser::JavaScriptFunctionResult m;
    m.set_callback_id(id);
    m.set_result(result);
    m.set_window_id(window);
    m.set_is_json(isJson);
    session_.Send(static_cast<uint32_t>(BrowserMessageId::JavaScriptFunctionResult), m);
  }

  RuntimeDirectory runtime_;
  KeyAndCert cert_;
  std::string binary_;  // the engine binary (empty: the browser process's default)
  std::unique_ptr<Server> https_;
  std::unique_ptr<Server> http_;
  BrowserSession session_;
  std::vector<Call> calls_;
};

// The cases with frames of other sites, with both engine binaries (with the full one such a
// frame is a target of its own).
class BridgeFramesTest : public kova::test_support::EachEngineBinary<BridgeE2eTest> {};

TEST_P(BridgeFramesTest, DataReachesAdmittedFramesBeforeAndAfterTheLoadAndNoOtherHost) {
  const uint32_t window = OpenWindow();
  ASSERT_NE(window, 0u);
  RegisterData(window, "greeting", "hello");
  RegisterData(window, "box", "");                    // an empty object ...
  RegisterFunction(window, "f", "scene.box");         // ... that later entries can use
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load(window, Https("www.example.org", "/main")));
  EXPECT_EQ(Console("main:", from), "enum=false greeting=hello empty=object boxfn=function");
  EXPECT_EQ(Console("frames:", from), "other.test=none,sub.example.com=greeting:hello");
  RegisterData(window, "late", "after");
  EXPECT_EQ(Console("late:", from), "after");

  // A second window's page sees what the first window published; another host sees nothing.
  const uint32_t second = OpenWindow();
  ASSERT_NE(second, 0u);
  size_t again = session_.events().size();
  ASSERT_TRUE(Load(second, Https("other.test", "/main")));
  EXPECT_EQ(Console("main:", again), "none");
  again = session_.events().size();
  ASSERT_TRUE(Load(second, Http("www.example.org", "/main")));
  EXPECT_EQ(Console("main:", again), "enum=false greeting=hello empty=object boxfn=function");
}

INSTANTIATE_TEST_SUITE_P(Binaries, BridgeFramesTest, kova::test_support::EngineBinaries(),
                         kova::test_support::EngineBinaryName);

TEST_F(BridgeE2eTest, PageCallsReachTheHostAndTheAnswersReachTheCallbacks) {
  const uint32_t window = OpenWindow();
  ASSERT_NE(window, 0u);
  RegisterFunction(window, "ask");
  RegisterFunction(window, "launchTestHarness");  // takes an id, sends nothing
  // Over http the page has the function, but its calls are not reported (ids are used up).
  size_t from = session_.events().size();
  ASSERT_TRUE(Load(window, Http("www.example.org", "/caller")));
  ASSERT_NE(Console("called again", from), "(none)");
  from = session_.events().size();
  ASSERT_TRUE(Load(window, Https("www.example.org", "/caller")));
  ASSERT_TRUE(WaitForCalls(5));
  ASSERT_EQ(calls_.size(), 5u);
  // Ids count from 1 for the process: the seven calls of the http page took 1 to 7, the test
  // harness call 8.
  const struct {
    uint32_t id;
    const char* argument;
    bool hasArgument;
  } expected[] = {{9, "first", true}, {10, "second", true}, {11, "", false}, {12, "", false},
                  {13, "", false}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(calls_[i].id, expected[i].id) << i;
    EXPECT_EQ(calls_[i].name, "ask");
    EXPECT_EQ(calls_[i].argument, expected[i].argument) << i;
    EXPECT_EQ(calls_[i].hasArgument, expected[i].hasArgument) << i;
    EXPECT_EQ(calls_[i].windowId, window);
  }
  Answer(window, 9, "[1,2,]", true);
  EXPECT_EQ(Console("answer1:", from), "array:2:1+2");
  Answer(window, 10, "{not json", true);
  EXPECT_EQ(Console("answer2:", from), "string:{not json");
  Answer(window, 9, "plain", false);
  EXPECT_EQ(Console("answer3:", from), "string:plain");
  // Ids without a callback, unknown ids and ids of a page that went away run nothing.
  Answer(window, 11, "x", false);
  Answer(window, 8, "x", false);
  Answer(window, 999, "x", false);
  Answer(window, 10, "control", false);  // answered in order: the next callback run is this one
  EXPECT_EQ(Console("answer4:", from), "string:control");
  ASSERT_TRUE(Load(window, Https("www.example.org", "/bar")));
  const size_t afterLoad = session_.events().size();
  Answer(window, 9, "gone", false);
  session_.Pump([] { return false; }, 500);
  for (size_t i = afterLoad; i < session_.events().size(); ++i) {
    EXPECT_EQ(session_.events()[i].text.find("answer"), std::string::npos)
        << session_.events()[i].text;
  }
}

// Windows publish functions under the same names, and a page sees the name whichever window
// published it last; a page's call still belongs to the window that shows it.
TEST_F(BridgeE2eTest, APagesCallsBelongToItsOwnWindowWhoeverPublishedTheNameLast) {
  const uint32_t first = OpenWindow();
  const uint32_t second = OpenWindow();
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  RegisterFunction(first, "ask");
  RegisterFunction(second, "ask");
  ASSERT_TRUE(Load(second, Https("www.example.org", "/bar")));
  ASSERT_TRUE(Load(first, Https("www.example.org", "/caller")));
  ASSERT_TRUE(WaitForCalls(5));
  for (const Call& call : calls_) EXPECT_EQ(call.windowId, first) << call.id;

  // A window that never published a name hears no call of it, whichever page makes it.
  const uint32_t third = OpenWindow();
  ASSERT_NE(third, 0u);
  const size_t before = calls_.size();
  ASSERT_TRUE(Load(third, Https("www.example.org", "/caller")));
  session_.Pump([] { return false; }, 1000);
  EXPECT_EQ(calls_.size(), before);
}

TEST_F(BridgeE2eTest, ReloadFromThePageReloadsTheMainBrowser) {
  const uint32_t window = OpenWindow();
  ASSERT_NE(window, 0u);
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load(window, Https("www.example.org", "/reloader")));
  // Only a second document of the page says so; the main browser started loading twice.
  ASSERT_NE(Console("reloaded", from), "(none)");
  const std::string url = Https("www.example.org", "/reloader");
  EXPECT_GE(std::count_if(session_.events().begin() + static_cast<long>(from),
                          session_.events().end(),
                          [&](const Event& e) {
                            return e.messageId == static_cast<uint32_t>(
                                                      BrowserMessageId::LoadingStatus) &&
                                   e.a == browser::Started && e.url == url;
                          }),
            2);
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(calls_[0].name, "reload");
}

TEST_F(BridgeE2eTest, TheBarHearsTheMainAddressAndTheContentSize) {
  const uint32_t window = OpenWindow(Https("www.example.org", "/bar"), 40);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(session_.WaitForLoad(window, 0, kWait, Https("www.example.org", "/bar")) >= 0);
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load(window, Https("www.example.org", "/sizer")));
  ASSERT_GE(session_.WaitForLoad(window, from, kWait, Https("www.example.org", "/bar")), 0);
  RegisterData(window, "go", "now");
  EXPECT_EQ(Console("bar-size:", from), "640x480");
  // The page's own navigation changes the main address.
  EXPECT_EQ(Console("bar-url:" + Https("www.example.org", "/bar#moved"), from), "");
  // Every main address change clears the holder; the accepted certificate's holder is shown.
  EXPECT_EQ(Console("bar-cert:clear", from), "");
  EXPECT_EQ(Console("bar-cert:Kova", from), "");
  // The size went to the bar; only the call with one argument reached the host.
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(std::count_if(calls_.begin(), calls_.end(),
                          [](const Call& c) { return c.name == "ContentSizeUpdate"; }),
            1);
}

// A window asked for with a bar whose browser is gone (here: one the engine refused to open, an
// address with a line break) has no bar to take the size: the call goes to the host.
TEST_F(BridgeE2eTest, AContentSizeUpdateWithoutTheBarsBrowserReachesTheHost) {
  const uint32_t window = OpenWindow(Https("www.example.org", "/bar") + "\n", 40);
  ASSERT_NE(window, 0u);
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load(window, Https("www.example.org", "/sizer")));
  RegisterData(window, "go", "now");
  ASSERT_TRUE(session_.Pump(
      [&] {
        return std::count_if(calls_.begin(), calls_.end(), [](const Call& c) {
                 return c.name == "ContentSizeUpdate";
               }) == 2;
      },
      kWait))
      << "both size calls should reach the host; events:\n" << EventLines(from);
}

TEST_F(BridgeE2eTest, TheResponseAndPageCallLinesGoToTheConfiguredLogFile) {
  const std::string log = runtime_.path() + "/engine.log";
  browser::Initialize init;
  init.set_log_file(log);
  init.set_log_level(3);  // INFO
  session_.Initialize(init);
  const uint32_t window = OpenWindow();
  ASSERT_NE(window, 0u);
  RegisterFunction(window, "ask");
  ASSERT_TRUE(Load(window, Https("www.example.org", "/caller")));
  ASSERT_TRUE(WaitForCalls(5));
  // URLs are logged without port, query and fragment.
  const std::string expected[] = {
      "[OnResourceResponse] browser=",
      " request=https://www.example.org/caller response.status=200 response.statusText=OK",
      "[CallJsFunctionInUiThread] calling ui thread  callback_id=" +
          std::to_string(calls_[0].id) + " name=ask"};
  std::string text;
  ASSERT_TRUE(session_.Pump(
      [&] {
        text = ReadFile(log);
        return std::all_of(std::begin(expected), std::end(expected), [&](const std::string& e) {
          return text.find(e) != std::string::npos;
        });
      },
      kWait))
      << "the log file holds:\n" << text;
  // Each is one line of the engine's format.
  const size_t at = text.find("[OnResourceResponse]");
  const size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  EXPECT_EQ(text.compare(start, 1, "["), 0) << text.substr(start, at - start);
  EXPECT_NE(text.substr(start, at - start).find(":INFO:"), std::string::npos)
      << text.substr(start, at - start);
}

// A certificate of the built-in page host stands for the trusted domains' pages: its holder is
// shown in the bar of such a page.
TEST_F(BridgeE2eTest, TheBuiltInPageHostsCertificateShowsItsHolderForATrustedPage) {
  KeyAndCert shop =
      MakeCert("shop.example.com", {"Shop Holder", "Shop Unit"}, nullptr, false);
  Server shopServer(&shop);
  ASSERT_GT(shopServer.port(), 0);
  shopServer.https_port = shopServer.port();
  // Its chain is not trusted: allow-all lets it through the engine's own check.
  browser::Initialize init;
  init.set_allow_all_certificates(true);
  session_.Initialize(init);
  auto url = [&](const std::string& path) {
    return "https://www.example.org:" + std::to_string(shopServer.port()) + path;
  };
  const uint32_t window = OpenWindow(url("/bar"), 40);
  ASSERT_NE(window, 0u);
  ASSERT_GE(session_.WaitForLoad(window, 0, kWait, url("/bar")), 0);
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load(window, url("/styled")));
  EXPECT_EQ(Console("bar-cert:Shop", from), " Holder|Shop Unit");
}

// The bar's page functions are called only in pages that pass the host test: a bar on another
// host hears neither the address nor the holder.
TEST_F(BridgeE2eTest, ABarOutsideTheUrlWhitelistIsNotWrittenTo) {
  const std::string bar = Https("other.test", "/bar");
  const uint32_t window = OpenWindow(bar, 40);
  ASSERT_NE(window, 0u);
  ASSERT_GE(session_.WaitForLoad(window, 0, kWait, bar), 0);
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load(window, Https("www.example.org", "/styled")));
  ASSERT_GE(session_.WaitForLoad(window, from, kWait, bar), 0);  // the bar reloads
  ASSERT_NE(Console("ext:", from), "(none)");  // the main page ran its script
  session_.Pump([] { return false; }, 1000);
  for (size_t i = from; i < session_.events().size(); ++i) {
    EXPECT_EQ(session_.events()[i].text.find("Console bar-"), std::string::npos)
        << session_.events()[i].text;
  }
}

TEST_F(BridgeE2eTest, BuiltInPagesAreServedFromMemoryAndKeepTheirContract) {
  const uint32_t window = OpenWindow();
  ASSERT_NE(window, 0u);
  RegisterFunction(window, "report");
  // The loading page byte for byte, fetched from its own origin (the port is not compared).
  ASSERT_TRUE(Load(window, Https("shop.example.com", "/fetcher")));
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(calls_[0].name, "report");
  EXPECT_EQ(calls_[0].argument, "200 OK text/html\n" + kova::scene::LoadingPageText());

  RegisterData(window, "purchaseRequest",
               R"({"locale":"de-DE","productId":"P-17","gameServiceRegionId":"R9"})");
  RegisterFunction(window, "notifyPurchaseError");
  const std::string errorUrl = kova::scene::BuiltInPageUrl(kova::scene::kErrorPagePath);
  const std::string errorAt =
      "https://shop.example.com:" + std::to_string(https_->port()) + "/shop/simplecheckout/error";
  ASSERT_EQ(errorUrl, "https://shop.example.com/shop/simplecheckout/error");
  const struct {
    const char* query;
    const char* codes;
  } cases[] = {{"?error=timeout", "timeout"},
               // Outside text cannot add fields to the report.
               {"?error=a%7CProductId%3Dx", "a%7CProductId%3Dx"}};
  for (const auto& c : cases) {
    const size_t before = calls_.size();
    ASSERT_TRUE(Load(window, errorAt + c.query));
    ASSERT_TRUE(WaitForCalls(before + 1));
    EXPECT_EQ(calls_[before].name, "notifyPurchaseError");
    EXPECT_EQ(calls_[before].argument,
              std::string("ProductId=P-17|GameAccountId=R9|ErrorCodes=") + c.codes);
  }
  // The loading page cannot reach the shop's library (nothing listens on the page host's
  // port 443 here), so it hands over to the error page, which reports why.
  const size_t before = calls_.size();
  session_.Navigate(window, kova::scene::BuiltInPageUrl(kova::scene::kLoadingPagePath));
  ASSERT_TRUE(WaitForCalls(before + 1));
  EXPECT_EQ(calls_[before].argument, "ProductId=P-17|GameAccountId=R9|ErrorCodes=library");
}

TEST_F(BridgeE2eTest, TrustedPagesGetTheExtensionsActivatedOthersOnlyDefined) {
  const uint32_t window = OpenWindow();
  ASSERT_NE(window, 0u);
  size_t from = session_.events().size();
  ASSERT_TRUE(Load(window, Https("www.example.org", "/styled")));
  ASSERT_NE(Console("unselectable", from), "(none)");
  EXPECT_EQ(Console("ext:", from), "function,function sheets:1->2 select:none");
  from = session_.events().size();
  ASSERT_TRUE(Load(window, Https("other.test", "/styled")));
  EXPECT_EQ(Console("ext:", from), "function,function sheets:0->1 select:auto");
  for (size_t i = from; i < session_.events().size(); ++i) {
    EXPECT_NE(session_.events()[i].text, "Console unselectable");
  }
}

}  // namespace
}  // namespace kova::browser_test
