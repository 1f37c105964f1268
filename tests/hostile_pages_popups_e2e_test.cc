// Hostile pages against the real browser process and its Chromium, driven by the reference host:
// pages that open windows without an address in a loop, that try to undo the host's mute and
// volume, and that replace the prototypes the injected script uses. What they may not do is read
// at the host (its messages) and at a loopback server (what the pages fetched). Every wait is
// bounded.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/browser/browser.pb.h"
#include "proto/browser/browser_protocol.h"
#include "tests/browser_session.h"

namespace kova::browser_test {
namespace {

using kova::scene::browser::BrowserMessageId;
constexpr uint32_t kWait = 30000;  // the machine running the tests can be heavily loaded
constexpr uint32_t kExternalLink = static_cast<uint32_t>(BrowserMessageId::ExternalLink);
// At most this many windows opened by one window's page stay open at once.
constexpr size_t kPopupBound = 4;

// Opens 20 windows without an address at once and has each one fetch /beat/<n> every 100 ms.
constexpr char kPopupLoop[] = R"page(<!DOCTYPE html><html><body><script>
  for (let i = 0; i < 20; ++i) {
    const w = window.open('');
    if (!w) continue;
    try {
      w.document.write('<script>setInterval(() => fetch("/beat/' + i + '"), 100);<\/script>');
      w.document.close();
    } catch (e) {}
  }
  console.log('opened');
</script></body></html>)page";

// Opens three windows without an address and, once they have settled as such, sends each one
// to a page of the server.
constexpr char kPopupNavigate[] = R"page(<!DOCTYPE html><html><body><script>
  const kids = [0, 1, 2].map(() => window.open(''));
  setTimeout(() => {
    kids.forEach((w, i) => { try { w.location.href = '/target/' + i; } catch (e) {} });
    console.log('sent');
  }, 1000);
</script></body></html>)page";

class HostilePagesTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test_support::RecordingServer>();
    server_->FreshPage("/popup-loop", kPopupLoop);
    server_->FreshPage("/popup-navigate", kPopupNavigate);
    server_->On("/beat/[0-9]+", [](const auto&, auto& r) { r.set_content("", "text/plain"); });
    server_->On("/target/[0-9]+", [](const auto&, auto& r) {
      r.set_content("<!DOCTYPE html><p>loaded</p>", "text/html");
    });
    ASSERT_TRUE(server_->Start());
    std::string error;
    window_ = session_.StartWithWindow(KOVA_BROWSER_SOURCE, 640, 480, kWait, &error);
    ASSERT_NE(window_, 0u) << error;
  }

  bool Load(const std::string& path) {
    const size_t from = session_.events().size();
    session_.Navigate(window_, server_->Url(path));
    const int at = session_.WaitForLoad(window_, from, kWait, server_->Url(path));
    return at >= 0 && session_.events()[at].a == 1;
  }

  int WaitFor(size_t from, const std::string& text) {
    return session_.WaitForEvent(from, [&](const Event& e) { return e.text == text; }, kWait);
  }

  // The requests the server has answered whose path starts with `prefix`.
  size_t CountSeen(const std::string& prefix, std::set<std::string>* paths = nullptr) {
    size_t n = 0;
    for (const auto& seen : server_->seen()) {
      if (seen.path.rfind(prefix, 0) != 0) continue;
      ++n;
      if (paths) paths->insert(seen.path);
    }
    return n;
  }

  // Lets the session run for `ms` (events keep arriving meanwhile).
  void Idle(uint32_t ms) { session_.Pump([] { return false; }, ms); }

  std::unique_ptr<test_support::RecordingServer> server_;
  BrowserSession session_;
  uint32_t window_ = 0;
};

// A page that opens windows without an address in a loop gets a few of them and no more, and
// every one of them is gone once the host has destroyed the window of the page that opened it.
TEST_F(HostilePagesTest, BlankPopupsInALoopAreBoundedAndCloseWithTheirOpener) {
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load("/popup-loop"));
  ASSERT_GE(WaitFor(from, "Console opened"), 0);
  // The windows refused are closed within moments; count who still fetches after that.
  Idle(2000);
  const size_t before = server_->seen().size();
  Idle(1500);
  std::set<std::string> alive;
  {
    size_t i = 0;
    for (const auto& seen : server_->seen()) {
      if (i++ >= before && seen.path.rfind("/beat/", 0) == 0) alive.insert(seen.path);
    }
  }
  EXPECT_GE(alive.size(), 1u) << "no window the page opened ran at all: the test shows nothing";
  EXPECT_LE(alive.size(), kPopupBound);

  const size_t destroyFrom = session_.events().size();
  session_.browser()->SendDestroyWindow(window_);
  ASSERT_GE(WaitFor(destroyFrom, "SceneWindowDestroyed"), 0);
  Idle(1000);
  const size_t afterClose = CountSeen("/beat/");
  Idle(2000);
  EXPECT_EQ(CountSeen("/beat/"), afterClose) << "a window the page opened outlived it";
}

// Each window opened without an address hands its first navigation to the host as an
// ExternalLink and closes; none of them loads the page it was sent to.
TEST_F(HostilePagesTest, EveryBlankPopupsFirstNavigationIsAnExternalLinkAndNeverLoads) {
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load("/popup-navigate"));
  ASSERT_GE(WaitFor(from, "Console sent"), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(WaitFor(from, "ExternalLink 1 " + server_->Url("/target/" + std::to_string(i))), 0)
        << i;
  }
  Idle(1500);
  size_t links = 0;
  for (size_t i = from; i < session_.events().size(); ++i) {
    links += session_.events()[i].messageId == kExternalLink;
  }
  EXPECT_EQ(links, 3u);
  EXPECT_EQ(CountSeen("/target/"), 0u) << "a page opened without an address loaded a page";
}

}  // namespace
}  // namespace kova::browser_test
