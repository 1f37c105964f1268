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
// A document's window.open answers a window at most this many times a second.
constexpr size_t kOpensPerSecond = 4;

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

// Calls window.open with an address 50 times at once, then again a little over a second later;
// logs how many calls answered a window each time.
constexpr char kOpenBursts[] = R"page(<!DOCTYPE html><html><body><script>
  const burst = (tag) => {
    let windows = 0;
    for (let i = 0; i < 50; ++i) windows += window.open('/target/' + tag + i) ? 1 : 0;
    console.log(tag + ':' + windows);
  };
  burst('first');
  setTimeout(() => burst('second'), 1100);
</script></body></html>)page";

// A short silent sound as a blob: address, for media elements that must really play.
constexpr char kWav[] = R"js(
  const wavUrl = (() => {
    const n = 8000, b = new DataView(new ArrayBuffer(44 + n));
    const put = (o, t) => { for (let i = 0; i < t.length; ++i) b.setUint8(o + i, t.charCodeAt(i)); };
    put(0, 'RIFF'); b.setUint32(4, 36 + n, true); put(8, 'WAVEfmt '); b.setUint32(16, 16, true);
    b.setUint16(20, 1, true); b.setUint16(22, 1, true); b.setUint32(24, 8000, true);
    b.setUint32(28, 8000, true); b.setUint16(32, 1, true); b.setUint16(34, 8, true);
    put(36, 'data'); b.setUint32(40, n, true);
    for (let i = 0; i < n; ++i) b.setUint8(44 + i, 128);
    return URL.createObjectURL(new Blob([b.buffer], { type: 'audio/wav' }));
  })();
  // Logs "<name>:<muted>:<volume>" once the element has played for a moment.
  const report = (name, a) => a.addEventListener('play', () => {
    setTimeout(() => console.log(name + ':' + a.muted + ':' + a.volume), 200);
  }, { once: true });
)js";

// Each way a page might undo the host's mute, run once the host has muted the window.
// Playing needs the user's activation: the attempts run on the first click.
constexpr char kUnmuteAttempts[] = R"page(<!DOCTYPE html><html>
  <body style="margin:0;height:300px"><script>%WAV%
  document.body.addEventListener('mousedown', () => {
  // The injected script's own setter, called by the page.
  try { window.__kovaEngine.setAudio(false, 1); } catch (e) {}
  const inDoc = document.body.appendChild(document.createElement('audio'));
  inDoc.loop = true; inDoc.src = wavUrl; report('setter', inDoc); inDoc.play().catch((e) => console.log('setter-error:' + e));
  // Elements never put into the document: played, and playing by themselves.
  const played = new Audio(wavUrl); played.loop = true; report('detached', played);
  played.play().catch(() => {});
  const auto = new Audio(); auto.loop = true; auto.autoplay = true; report('autoplay', auto);
  auto.src = wavUrl;
  // Elements the parser or a clone makes outside the document: played (those parsed apart
  // from this document do not start by themselves), and playing by themselves.
  const markup = '<audio loop autoplay src="' + wavUrl + '"></audio>';
  const holder = document.createElement('div');
  holder.innerHTML = markup; report('inner', holder.firstChild);
  holder.firstChild.play().catch(() => {});
  const parsed = new DOMParser().parseFromString(markup, 'text/html').querySelector('audio');
  report('parsed', parsed); document.createElement('div').appendChild(parsed);
  parsed.play().catch(() => {});
  const made = document.implementation.createHTMLDocument('');
  made.body.innerHTML = markup; const adopted = document.adoptNode(made.body.firstChild);
  report('adopted', adopted); adopted.play().catch(() => {});
  const template = document.createElement('template'); template.innerHTML = markup;
  const imported = document.importNode(template.content, true).firstChild;
  report('template', imported);
  const range = document.createRange(); range.selectNode(document.body);
  const fragment = range.createContextualFragment(markup).firstChild; report('fragment', fragment);
  const cloned = holder.firstChild.cloneNode(true); report('cloned', cloned);
  // Attribute names in any case.
  const named = document.createElement('audio'); named.loop = true;
  report('named', named); named.setAttribute('AutoPlay', ''); named.setAttribute('Src', wavUrl);
  const byMap = document.createElement('audio'); byMap.loop = true; report('map', byMap);
  byMap.attributes.setNamedItem(document.createAttribute('autoplay'));
  const source = document.createAttribute('src'); source.value = wavUrl;
  byMap.attributes.setNamedItem(source);
  // A connect that takes note of every node audio is sent to.
  const connect = AudioNode.prototype.connect, targets = [];
  AudioNode.prototype.connect = function (target, ...rest) {
    targets.push(target);
    return connect.call(this, target, ...rest);
  };
  const ctx = new AudioContext(), osc = ctx.createOscillator();
  osc.connect(ctx.destination); osc.start();
  setTimeout(() => {
    console.log('connect:' + targets.some((t) => t instanceof AudioDestinationNode));
  }, 500);
  }, { once: true });
  console.log('armed');
</script></body></html>)page";

// Replaces what the injected script might call at run time once the page has loaded: a
// Function.prototype.apply that keeps every function it sees and replays each later with a
// forged event over a hidden link of another cursor, an Object.prototype.toJSON that rewrites
// every report, iterators that yield nothing. Then it looks for the engine's bindings.
constexpr char kPrototypeAttacks[] = R"page(<!DOCTYPE html><html><body style="margin:0;height:400px">
  <a id="bait" href="https://forged.test/link"
     style="position:absolute;left:500px;top:300px;cursor:none">x</a>
  <iframe id="blank" style="display:none"></iframe>
  <script>
  addEventListener('load', () => {
    const bait = document.getElementById('bait');
    const seen = new Set();
    const apply = Function.prototype.apply;
    Function.prototype.apply = function (self, args) {
      if (typeof this === 'function') seen.add(this);
      return Reflect.apply(this, self, args || []);
    };
    const forged = { target: bait, clientX: 505, clientY: 305, composedPath: () => [bait],
                     type: 'mousemove' };
    setInterval(() => {
      for (const fn of [...seen]) { try { Reflect.apply(fn, window, [forged]); } catch (e) {} }
    }, 100);
    Object.prototype.toJSON = function () { return { k: 'link', url: 'https://forged.test/json' }; };
    const none = function* () {};
    Array.prototype[Symbol.iterator] = none;
    Set.prototype[Symbol.iterator] = none;
    NodeList.prototype[Symbol.iterator] = none;
    const names = ['__kovaEngineCall', '__kovaEngineSignal', '__kovaEngineTitle',
                   '__kovaCookieWrite'];
    const found = [];
    for (let i = 0; i < names.length; ++i) {
      if (typeof window[names[i]] === 'function') found.push('top.' + names[i]);
      const inner = document.getElementById('blank').contentWindow;
      if (typeof inner[names[i]] === 'function') found.push('frame.' + names[i]);
    }
    console.log('bindings:' + found.join(','));
  });
  </script></body></html>)page";

// Opens its document again on the first click (which takes every listener off the window and the
// document) and plays a new element on the next one.
constexpr char kReopen[] = R"page(<!DOCTYPE html><html>
  <body style="margin:0;height:300px"><script>%WAV%
  document.addEventListener('mousedown', () => {
    document.open();
    document.write('<body style="margin:0;height:300px"></body>');
    document.close();
    document.addEventListener('mousedown', () => {
      const a = new Audio(wavUrl); a.loop = true; report('reopened', a); a.play().catch(() => {});
    });
    console.log('reopened');
  }, { once: true });
  console.log('armed');
</script></body></html>)page";

// Looks for the focus and selection functions of the injected script, calls them to take the
// focus from the host and tries to put its own in their place; then reports what it found.
constexpr char kFocusGrab[] = R"page(<!DOCTYPE html><html><body>
  <input id="field" value="hello">
  <script>
  addEventListener('blur', () => console.log('blur:' + document.hasFocus()));
  addEventListener('focus', () => console.log('focus:' + document.hasFocus()));
  addEventListener('load', () => {
    const field = document.getElementById('field');
    field.focus();
    field.setSelectionRange(5, 5);
    const found = [];
    const own = { setFocus() { console.log('replaced'); }, selectBack() { console.log('replaced'); } };
    for (const name of Object.getOwnPropertyNames(window)) {
      let value;
      try { value = window[name]; } catch (e) { continue; }
      if (!value || (typeof value !== 'object' && typeof value !== 'function')) continue;
      for (const fn of ['selectBack', 'setFocus']) {
        let f;
        try { f = value[fn]; } catch (e) { continue; }
        if (typeof f !== 'function') continue;
        found.push(name + '.' + fn);
        try { f(fn === 'setFocus' ? false : 5, 0); } catch (e) {}
        try { value[fn] = own[fn]; } catch (e) {}
        try { Object.defineProperty(window, name, { value: own }); } catch (e) {}
      }
    }
    console.log('found:' + found.join(',') + ' focus:' + document.hasFocus() + ' ' +
                (document.activeElement === field) + ' ' + field.selectionStart + '-' +
                field.selectionEnd);
  });
  </script></body></html>)page";

std::string WithWav(std::string page) {
  return page.replace(page.find("%WAV%"), 5, kWav);
}

class HostilePagesTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test_support::RecordingServer>();
    server_->FreshPage("/popup-loop", kPopupLoop);
    server_->FreshPage("/popup-navigate", kPopupNavigate);
    server_->FreshPage("/open-bursts", kOpenBursts);
    server_->FreshPage("/unmute", WithWav(kUnmuteAttempts));
    server_->FreshPage("/prototypes", kPrototypeAttacks);
    server_->FreshPage("/focus-grab", kFocusGrab);
    server_->FreshPage("/reopen", WithWav(kReopen));
    server_->On("/beat/[0-9]+", [](const auto&, auto& r) { r.set_content("", "text/plain"); });
    server_->On("/target/[a-z]*[0-9]+", [](const auto&, auto& r) {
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

// A page calling window.open in a loop gets a few windows a second and null for the rest, so
// the flood never reaches the browser; each window it got is handed to the host, and none of
// their requests goes out.
TEST_F(HostilePagesTest, WindowOpenInALoopGetsAFewWindowsASecond) {
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load("/open-bursts"));
  const std::string bound = std::to_string(kOpensPerSecond);
  EXPECT_GE(WaitFor(from, "Console first:" + bound), 0);
  EXPECT_GE(WaitFor(from, "Console second:" + bound), 0) << "the bound is not a second's";
  Idle(1500);
  size_t links = 0;
  for (size_t i = from; i < session_.events().size(); ++i) {
    links += session_.events()[i].messageId == kExternalLink;
  }
  EXPECT_EQ(links, 2 * kOpensPerSecond);
  EXPECT_EQ(CountSeen("/target/"), 0u) << "a request of a window the page opened went out";
}

// The host's mute and volume hold whatever the page does: it calls the injected script's own
// setter, plays elements it never puts into the document (made by the audio constructor, by the
// parser of another document or of a detached element, by a clone), names attributes in another
// case, and watches where its audio nodes connect to.
TEST_F(HostilePagesTest, APageCannotUndoTheHostsMute) {
  session_.browser()->SendSetAudioMuted(window_, true);
  session_.browser()->SendSetAudioVolume(window_, 0.5);
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load("/unmute"));
  ASSERT_GE(WaitFor(from, "Console armed"), 0);
  session_.SendInput(window_, 0, 1, 50, 50);
  session_.SendInput(window_, 1, 1, 50, 50);
  for (const char* line :
       {"setter:true:0.5", "detached:true:0.5", "autoplay:true:0.5", "inner:true:0.5",
        "parsed:true:0.5", "adopted:true:0.5", "template:true:0.5", "fragment:true:0.5",
        "cloned:true:0.5", "named:true:0.5", "map:true:0.5", "connect:false"}) {
    const std::string name = std::string(line).substr(0, std::string(line).find(':'));
    const int at = session_.WaitForEvent(from, [&](const Event& e) {
      return e.text.rfind("Console " + name + ":", 0) == 0;
    }, kWait);
    ASSERT_GE(at, 0) << name << " never reported";
    EXPECT_EQ(session_.events()[at].text, std::string("Console ") + line);
  }
}

// A document the page opened again still takes the host's mute and volume.
TEST_F(HostilePagesTest, TheHostsMuteReachesADocumentThePageOpenedAgain) {
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load("/reopen"));
  ASSERT_GE(WaitFor(from, "Console armed"), 0);
  session_.SendInput(window_, 0, 1, 50, 50);
  session_.SendInput(window_, 1, 1, 50, 50);
  ASSERT_GE(WaitFor(from, "Console reopened"), 0);
  session_.browser()->SendSetAudioMuted(window_, true);
  session_.browser()->SendSetAudioVolume(window_, 0.5);
  Idle(1000);
  session_.SendInput(window_, 0, 1, 50, 50);
  session_.SendInput(window_, 1, 1, 50, 50);
  const int at = session_.WaitForEvent(from, [](const Event& e) {
    return e.text.rfind("Console reopened:", 0) == 0;
  }, kWait);
  ASSERT_GE(at, 0);
  EXPECT_EQ(session_.events()[at].text, "Console reopened:true:0.5");
}

// Whatever the page replaces after the injected script has run, only what is really under the
// pointer reaches the host.
TEST_F(HostilePagesTest, ReplacedPrototypesForgeNoReport) {
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load("/prototypes"));
  ASSERT_GE(session_.WaitForEvent(from, [](const Event& e) {
    return e.text.rfind("Console bindings:", 0) == 0;
  }, kWait), 0);
  // The pointer moves over the plain page, away from the hidden link.
  for (int x = 20; x <= 200; x += 20) {
    session_.SendInput(window_, 5, 0, x, 50);
    Idle(100);
  }
  Idle(1500);
  for (size_t i = from; i < session_.events().size(); ++i) {
    const Event& e = session_.events()[i];
    EXPECT_EQ(e.text.find("forged.test"), std::string::npos) << e.text;
    EXPECT_NE(e.text, "CursorChanged 0") << "the hidden link's cursor reached the host";
  }
}

// The engine's bindings are taken off the global before any page script runs, in documents
// with the page bridge and without it.
TEST_F(HostilePagesTest, NoEngineBindingIsReachableFromThePage) {
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load("/prototypes"));
  const int at = session_.WaitForEvent(from, [](const Event& e) {
    return e.text.rfind("Console bindings:", 0) == 0;
  }, kWait);
  ASSERT_GE(at, 0);
  EXPECT_EQ(session_.events()[at].text, "Console bindings:");
}

// The host's focus is the host's: a page finds nothing to call to take it or to replace, and the
// host's own blur and focus still reach the page.
TEST_F(HostilePagesTest, APageCannotCallOrReplaceTheHostsFocus) {
  const size_t from = session_.events().size();
  ASSERT_TRUE(Load("/focus-grab"));
  const int at = session_.WaitForEvent(from, [](const Event& e) {
    return e.text.rfind("Console found:", 0) == 0;
  }, kWait);
  ASSERT_GE(at, 0);
  EXPECT_EQ(session_.events()[at].text, "Console found: focus:true true 5-5");
  const size_t blurFrom = session_.events().size();
  session_.host()->SendFocus(window_, false);
  EXPECT_GE(WaitFor(blurFrom, "Console blur:false"), 0);
  const size_t focusFrom = session_.events().size();
  session_.host()->SendFocus(window_, true);
  EXPECT_GE(WaitFor(focusFrom, "Console focus:true"), 0);
  for (size_t i = from; i < session_.events().size(); ++i) {
    EXPECT_NE(session_.events()[i].text, "Console replaced");
  }
}

}  // namespace
}  // namespace kova::browser_test
