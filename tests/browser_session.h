#pragma once

// A scene host session with the real browser process, for the end-to-end tests, the render
// demo and the benchmarks: a reference host that serves, starts the browser process the way a
// host must, pairs, sets up a scene, initialises the engine and opens windows, and records
// every event the process sends (scene and browser messages) in arrival order.
//
// A small loopback page server (127.0.0.1, port chosen by the system) serves fixed pages.
//
// Threads: one thread pumps the session; the page server answers on its own threads.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tests/support/recording_server.h"
#include "proto/browser/browser.pb.h"
#include "proto/browser/browser_protocol.h"
#include "tools/scene_host/browser_host.h"
#include "tools/scene_host/host.h"
#include "tools/scene_host/source_process.h"

namespace kova::browser_test {

// Serves `pages` (path to HTML, never cached) on loopback until destroyed; port() is 0 when the
// server could not listen. The loopback test server without recording.
class PageServer : public test_support::RecordingServer {
 public:
  explicit PageServer(const std::map<std::string, std::string>& pages) {
    SetRecording(false);
    for (const auto& [path, html] : pages) FreshPage(path, html);
    Start();
  }
};

// One message the process sent, as the session saw it.
struct Event {
  uint32_t messageId = 0;
  uint32_t windowId = 0;
  uint32_t requestId = 0;
  std::string text;  // a readable summary, e.g. "LoadingStatus Finished 200 http://..."
  int32_t a = 0, b = 0;  // message-specific numbers (status, codes, coordinates)
  std::string url;       // of loading and address events
};

struct SessionOptions {
  std::string program;                // the browser process
  std::vector<std::string> args;      // after the start-up argument (engine switches)
  uint32_t startupTimeoutMs = 20000;
};

class BrowserSession : public kova::scene_host::HostListener,
                       public kova::scene_host::BrowserHostListener {
 public:
  BrowserSession();
  ~BrowserSession() override;

  // Lists the host, starts the process and waits for its start-up event and the pairing.
  bool Start(const SessionOptions& options, std::string* error);
  // Start, then a 1280×720 set-up, an Initialize that allows every URL and one window of
  // width × height; answers the window id, or 0 with `error` saying which step failed.
  uint32_t StartWithWindow(const std::string& program, int32_t width, int32_t height,
                           uint32_t timeoutMs, std::string* error);
  uint32_t StartWithWindow(const SessionOptions& options, int32_t width, int32_t height,
                           uint32_t timeoutMs, std::string* error);
  // Sends the set-up and waits for the reply; answers its status (0 when none came).
  uint32_t Setup(const kova::scene::SceneSetupRequest& request, uint32_t timeoutMs = 5000);
  // A set-up for a target area and window of width x height at the origin.
  uint32_t SetupDefault(uint32_t width, uint32_t height);
  void Initialize(const kova::scene::browser::Initialize& message);
  // Sends the whitelist entry that grants every permission to every address, and trusts the
  // certificates whose issuer is `issuer` (a test's own HTTPS server).
  void GrantAllAndTrustIssuer(const std::string& issuer);
  // Sends CreateWindow for bounds at the origin with a buffer of the same size (pitch width * 4)
  // and answers the request id.
  uint32_t SendCreateWindow(int32_t width, int32_t height, const std::string& auxiliaryUrl = "",
                            uint32_t auxiliaryHeight = 0, bool reportScroll = false);
  // Sends this CreateWindow and answers its request id.
  uint32_t SendCreateWindow(const kova::scene::browser::CreateWindow& message);
  // Waits until SceneWindowCreated with `requestId` and its SceneBufferCreated came; answers
  // the window id, 0 on time-out.
  uint32_t WaitForWindow(uint32_t requestId, uint32_t timeoutMs);
  void Navigate(uint32_t windowId, const std::string& url, uint32_t action = 0);
  // Waits for LoadingStatus Finished (or Failed) of the window after `fromEvent`, for `url`
  // when it is not empty (a bar reports its loads under the same window); answers the index of
  // that event or -1.
  int WaitForLoad(uint32_t windowId, size_t fromEvent, uint32_t timeoutMs,
                  const std::string& url = "");
  // Sends `message` as it stands under `messageId` (for requests the typed senders of browser()
  // cannot shape: unknown ids, garbage, fields left out on purpose).
  void Send(uint32_t messageId, const google::protobuf::MessageLite& message);
  void SendInput(uint32_t windowId, int32_t type, int32_t code, int32_t x, int32_t y,
                 uint32_t modifiers = 0, uint32_t character = 0);
  // Sends Quit and waits for the process to end; answers its exit code (-1 on time-out).
  int QuitAndWait(uint32_t timeoutMs);

  // Ends the current host (its connection closes; the process is kept) and pairs a new one
  // in `role`; true once paired.
  bool ReplaceHost(kova::scene_host::PairingRole role, uint32_t timeoutMs);
  // Sends CreateWindow with these exact buffer dimensions; answers the request id.
  uint32_t SendCreateWindowWithBuffer(int32_t width, int32_t height, uint32_t bufferWidth,
                                      uint32_t bufferHeight, uint32_t bufferPitch,
                                      const std::string& auxiliaryUrl = "",
                                      uint32_t auxiliaryHeight = 0, bool reportScroll = false);

  // Pumps until `until` holds or the time-out passes.
  bool Pump(const std::function<bool()>& until, uint32_t timeoutMs);
  // Waits for the first event after `from` that `match` accepts; answers its index or -1.
  int WaitForEvent(size_t from, const std::function<bool(const Event&)>& match,
                   uint32_t timeoutMs);
  // The pixel (BGRA as 0xAARRGGBB) at (x, y) of the window's buffer, read under its mutex.
  bool ReadPixel(uint32_t windowId, uint32_t x, uint32_t y, uint32_t* pixel);
  bool ReadBuffer(uint32_t windowId, kova::scene::ImageBufferHeader* header,
                  std::vector<uint32_t>* pixels);

  kova::scene_host::Host* host() { return host_.get(); }
  // Hands every `Message` the process sends under `id`, parsed, to `handler` (one that does not
  // parse is dropped): the host's handler of that id.
  template <typename Message>
  void OnMessage(kova::scene::browser::BrowserMessageId id,
                 std::function<void(const Message&)> handler) {
    host_->SetMessageHandler(static_cast<uint32_t>(id),
                             [handler = std::move(handler)](const void* data, uint64_t size,
                                                            uint32_t) {
                               Message message;
                               if (message.ParseFromArray(data, static_cast<int>(size))) {
                                 handler(message);
                               }
                             });
  }
  // The typed senders of the browser and input-method requests, on the current host.
  kova::scene_host::BrowserHost* browser() { return browser_.get(); }
  kova::scene_host::SourceProcess* process() { return process_.get(); }
  const std::vector<Event>& events() const { return events_; }
  // Every event as one line.
  std::string Describe(const Event& event) const;

  // HostListener
  void OnPaired() override;
  void OnPeerLost() override;
  void OnSetupReply(const kova::scene::SceneSetupReply& reply, uint32_t requestId) override;
  void OnWindowCreated(const kova::scene_host::HostWindow& window, uint32_t requestId) override;
  void OnWindowDestroyed(uint32_t windowId, int32_t status) override;
  void OnWindowUpdated(const kova::scene_host::HostWindow& window) override;
  void OnBufferCreated(const kova::scene_host::HostWindow& window) override;
  void OnBufferUpdated(const kova::scene_host::HostWindow& window) override;
  void OnCursorChanged(const kova::scene_host::HostWindow& window) override;

  // BrowserHostListener: the page events a test waits for.
  void OnGetZoomReply(const kova::scene::browser::GetZoom& m) override;
  // "IMETextSelectionChanged <offset> <start> <end> <text>"; a, b: the range.
  void OnIMETextSelectionChanged(const kova::scene::IMETextSelectionChanged& m) override;
  // "IMESelectionBoundsChanged <anchor x y w h> <focus x y w h> <anchor first>"; a, b: the
  // anchor's x and width.
  void OnIMESelectionBoundsChanged(const kova::scene::IMESelectionBoundsChanged& m) override;
  void OnNavigationStateChanged(const kova::scene::browser::NavigationStateChanged& m) override;
  void OnLoadingStatus(const kova::scene::browser::LoadingStatus& m) override;
  void OnAddressChange(const kova::scene::browser::AddressChange& m) override;
  void OnTitleChange(const kova::scene::browser::TitleChange& m) override;
  void OnReceivedMessage(const kova::scene::browser::ReceivedMessage& m) override;
  void OnExternalLink(const kova::scene::browser::ExternalLink& m) override;
  void OnScrollPositionChange(const kova::scene::browser::ScrollPositionChange& m) override;
  void OnAudioStateChange(const kova::scene::browser::AudioStateChange& m) override;

  // Scene message ids of the events above.
  static constexpr uint32_t kSetupReply = 3, kBufferCreated = 4, kWindowCreated = 5,
                            kWindowDestroyed = 6, kWindowUpdated = 7, kBufferUpdated = 8,
                            kCursorChanged = 10, kPaired = 1000, kPeerLost = 1001;

 private:
  // Makes a new host (and its browser senders) in place of the current one; false when it
  // cannot be made.
  bool MakeHost(const kova::scene_host::HostOptions& options);
  void Record(Event event);

  std::unique_ptr<kova::scene_host::Host> host_;
  std::unique_ptr<kova::scene_host::BrowserHost> browser_;  // on host_, destroyed before it
  std::unique_ptr<kova::scene_host::SourceProcess> process_;
  std::vector<Event> events_;
  // Request id of each CreateWindow sent to the current host -> first event index after it
  // (a new host counts request ids afresh).
  std::map<uint32_t, size_t> createSent_;
};

// A CreateWindow for bounds at the origin with a buffer of the same size (pitch width * 4).
kova::scene::browser::CreateWindow CreateWindowRequest(int32_t width, int32_t height);

// An Initialize that lets every page load: the request whitelist refuses everything no entry
// grants, so this one asks for the allow-all entry.
kova::scene::browser::Initialize AllowAllUrlsInitialize();

// A fresh runtime directory for one test or run, set as HARROWEN_RUNTIME_DIR and removed again
// on destruction.
class RuntimeDirectory : public test_support::ScopedRuntimeDir {
 public:
  RuntimeDirectory() : ScopedRuntimeDir("kova-browser-") {}
};

}  // namespace kova::browser_test
