#pragma once

// The browser source: the browser process's end of the scene protocol. A scene source that also
// understands the 26 browser and input-method requests, hands each to its browser listeners
// (with the window it names), creates browser windows, and sends the two answers that belong to
// no window: the scene set-up reply and the cookie answer. Window events are sent by the windows.
//
// No thread and no lock: creation, Update (with every dispatch and listener call inside it),
// CreateWindow, the senders, AddListener, RemoveListener and the release all happen on the one
// thread that pumps the source.
//
// Ownership: the caller owns the source; the source holds its listeners by shared pointers (a
// listener removes itself before it releases the source) and its windows only weakly. Every
// window must be released before the source.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/scene_rect.h"
#include "scene/browser/browser_source_listener.h"
#include "scene/browser/browser_source_window.h"
#include "scene/source.h"

namespace kova::scene::browser {

class BrowserSourceImpl;

class BrowserSource {
 public:
  // A source named `sourceName` (the registry domain, "Scene CEF v0.1" for the browser process)
  // that, when this returns, has joined a free host of the registry "Scene 0.1_sb" or listed its
  // own server there, with every host message subscribed. Failures to pair show in the
  // connection's state, not here.
  static std::unique_ptr<BrowserSourceImpl> Create(const char* sourceName,
                                                   const IPCTransformOptions& options);

  virtual ~BrowserSource() = default;

  // Makes a browser window of `bounds` with the next window id and announces it with
  // SceneWindowCreated carrying `requestId` in its header (0 sends none). The pointer handed out
  // is the only strong reference.
  virtual void CreateWindow(std::shared_ptr<BrowserSourceWindow>& out, const SceneRect& bounds,
                            uint32_t requestId) = 0;
  // One pump of the connection; every received message is dispatched inside it. Always false.
  virtual bool Update() = 0;
  // SceneSetupReply with all eight fields.
  virtual void SendSceneSetupReply(const SceneSetupResult& result) = 0;
  // The answer to GetCookie: a GetCookie message with all four fields set (also when empty),
  // request id 0.
  virtual void SendCookieReply(const std::string& name, const std::string& url, bool secureOnly,
                               const std::string& value) = 0;
  // Appends the listener to the browser registry and to the scene registry, so it hears every
  // request and every scene message; a listener added twice hears each twice. Null is ignored.
  // Not from inside a listener call.
  virtual void AddListener(const std::shared_ptr<BrowserSourceListener>& listener) = 0;
  // Takes every entry of the listener out of both registries; the others keep their order.
  virtual void RemoveListener(const std::shared_ptr<BrowserSourceListener>& listener) = 0;
};

class BrowserSourceImpl : public BrowserSource, public kova::scene::SourceImpl {
 public:
  // Use BrowserSource::Create. Joins or lists itself like the scene source (registry suffix
  // set) and subscribes the seven scene messages and the 26 requests.
  BrowserSourceImpl(const std::string& sourceName, const IPCTransformOptions& options);
  ~BrowserSourceImpl() override;

  // The scene source's own operations stay reachable beside the browser ones.
  using SourceImpl::AddListener;
  using SourceImpl::CreateWindow;
  using SourceImpl::RemoveListener;

  void CreateWindow(std::shared_ptr<BrowserSourceWindow>& out, const SceneRect& bounds,
                    uint32_t requestId) override;
  // Serves both bases: the scene source's pump, which re-subscribes everything after a reset.
  bool Update() override;
  void SendSceneSetupReply(const SceneSetupResult& result) override;
  void SendCookieReply(const std::string& name, const std::string& url, bool secureOnly,
                       const std::string& value) override;
  void AddListener(const std::shared_ptr<BrowserSourceListener>& listener) override;
  void RemoveListener(const std::shared_ptr<BrowserSourceListener>& listener) override;

  size_t browserListenerCount() const { return browserListeners_.size(); }

 protected:
  // The seven scene messages (the base's own subscriptions, first), then the 26 requests, each
  // on the endpoint the connection holds at that moment. Run at construction and after every
  // reset; a second run replaces the handlers.
  void RegisterHandlers() override;

 private:
  // The browser twin of SourceImpl::MakeWindow: the next id, a browser window bound to this
  // source, and its weak entry in the window map.
  std::shared_ptr<BrowserSourceWindowImpl> MakeWindow(const SceneRect& bounds);
  // Calls `function` with the open browser window of `windowId`, held for the call, else
  // nothing.
  void FindWindowAndCall(uint32_t windowId,
                         const std::function<void(const BrowserWindowPtr&)>& function);

  // Subscribes request T whose handler names no window.
  template <typename T>
  void SubscribeGlobal(uint32_t messageId,
                       std::function<void(const T&, const ipc::Header&)> handler);
  // Subscribes request T that names its window through `windowId`; the handler runs only for
  // an open window.
  template <typename T>
  void SubscribeWindow(uint32_t messageId, uint32_t (T::*windowId)() const,
                       std::function<void(const BrowserWindowPtr&, const T&)> handler);
  // Calls `call` on every browser listener, first to last.
  template <typename F>
  void NotifyBrowser(F&& call) {
    browserListeners_.Notify(std::forward<F>(call));
  }

  ListenerRegistry<BrowserSourceListener> browserListeners_;
  // The browser windows holding reports back, pumped until they hold none (a window appears
  // at most once; a released one goes on the next pump).
  std::vector<std::weak_ptr<BrowserSourceWindowImpl>> holdingWindows_;
};

}  // namespace kova::scene::browser
