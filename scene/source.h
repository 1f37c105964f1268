#pragma once

// The scene source: a source process's end of the scene protocol. It owns the connection to the
// host, turns every host message into calls of its listeners, answers the scene set-up, and
// makes windows. It is pumped (Source::Update) from the process's main loop; everything it does
// to listeners happens inside that pump, on that one thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/murmur_hash.h"
#include "base/scene_rect.h"
#include "scene/rendezvous.h"
#include "scene/scene_ipc.h"
#include "scene/source_window.h"

namespace kova::ipc {
class Header;
}

namespace kova::scene {

// The host's set-up request as listeners receive it.
struct SceneSetupParams {
  std::string sourceName;
  SceneRect target;
  bool createWindow = false;
  SceneRect window;
  std::vector<uint32_t> pixelFormats;
  uint32_t bufferModes = 0;
  uint32_t limit = 0;
  float deviceScaleFactor = 0;
  int32_t depth = 0;
  int32_t depthPerComponent = 0;
  uint32_t requestId = 0;  // of the request's frame header
};

// A listener's answer to the set-up (Source::SendSceneSetupReply).
struct SceneSetupResult {
  uint32_t status = 0;  // SceneSetupStatus: 200, or 400 to 409
  bool flag = false;
  SceneRect window;
  uint32_t pixelFormat = 0;
  uint32_t bufferMode = 0;
  uint32_t requestId = 0;  // the reply's header request id: the set-up's, or 0 when refused
};

struct TargetScreenInfo {
  float deviceScaleFactor = 0;
  int32_t depth = 0;
  int32_t depthPerComponent = 0;
};

// One host input event (InputEventType codes; the window comes separately).
struct SceneInputEvent {
  int32_t type = 0;
  int32_t code = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t modifiers = 0;
  uint32_t character = 0;
};

// What a source tells its listeners. Every operation has an empty default body. Called on the
// pumping thread, inside Source::Update; records are valid only during the call. A listener
// may call Source::SendSceneSetupReply and Source::CreateWindow from inside a call.
class SourceListener {
 public:
  virtual ~SourceListener() = default;
  virtual void OnSceneSetup(const SceneSetupParams&) {}
  // A Disconnected message, and every connection reset.
  virtual void OnDisconnected() {}
  virtual void OnTargetCoordinateSystem(const SceneRect&) {}
  virtual void OnTargetScreenInfoChanged(const TargetScreenInfo&) {}
  // Only for a window that is open.
  virtual void OnInputEvent(const std::shared_ptr<SourceWindowImpl>&, const SceneInputEvent&) {}
  virtual void OnFocus(const std::shared_ptr<SourceWindowImpl>&, bool /*focused*/) {}
  virtual void OnQuit() {}
};

// Listeners in the order they were added; a listener added twice is called twice.
template <typename T>
class ListenerRegistry {
 public:
  virtual ~ListenerRegistry() = default;

  // Null is ignored.
  void Add(const std::shared_ptr<T>& listener) {
    if (!listener) return;
    listeners_.push_back(listener);
    OnListenerAdded(listener);
  }
  // Every entry of `listener` leaves; the others keep their order.
  void Remove(const std::shared_ptr<T>& listener) {
    if (!listener) return;
    std::erase(listeners_, listener);
  }
  // Calls `call` on every listener, first to last. The walk runs over a snapshot, so a
  // listener that changes the registry from inside a call cannot break it.
  template <typename F>
  void Notify(F&& call) const {
    const std::vector<std::shared_ptr<T>> snapshot = listeners_;
    for (const std::shared_ptr<T>& listener : snapshot) call(*listener);
  }
  size_t size() const { return listeners_.size(); }
  void Clear() { listeners_.clear(); }

 protected:
  virtual void OnListenerAdded(const std::shared_ptr<T>&) {}

 private:
  std::vector<std::shared_ptr<T>> listeners_;
};

// Registers `handler` for message `messageId` of the scene service on the endpoint (client or
// server form by IPC::isServer), replacing an earlier subscription of the same message. The
// handler receives a freshly parsed T and the frame header; a payload that does not parse is
// dropped. An empty handler subscribes nothing.
using RawSceneHandler = std::function<void(const void* data, uint64_t size, const ipc::Header&)>;
void RegisterParsedHandler(IPC* endpoint, uint32_t messageId, RawSceneHandler handler);

// ParseFromArray with the payload size checked against the parser's int range.
bool ParseSceneMessage(google::protobuf::MessageLite& message, const void* data, uint64_t size);

template <typename T>
void SubscribeMessage(IPC* endpoint, uint32_t messageId,
                      std::function<void(const T&, const ipc::Header&)> handler) {
  if (!handler || !endpoint) return;
  RegisterParsedHandler(endpoint, messageId,
                        [handler = std::move(handler)](const void* data, uint64_t size,
                                                       const ipc::Header& header) {
                          T message;
                          if (ParseSceneMessage(message, data, size)) handler(message, header);
                        });
}

// The scene source interface.
class Source {
 public:
  virtual ~Source() = default;
  // One pump: polls the endpoint and dispatches every message that arrived. Always false.
  virtual bool Update() = 0;
  // Sends SceneSetupReply with all eight fields, header request id result.requestId.
  virtual void SendSceneSetupReply(const SceneSetupResult& result) = 0;
  // Makes a window of `bounds` and announces it with SceneWindowCreated carrying `requestId`
  // in its header. The caller owns the window; it must be released before the source.
  virtual void CreateWindow(std::shared_ptr<SourceWindowImpl>& out, const SceneRect& bounds,
                            uint32_t requestId) = 0;
  // Null is ignored; not from inside a notification.
  virtual void AddListener(const std::shared_ptr<SourceListener>& listener) = 0;
  virtual void RemoveListener(const std::shared_ptr<SourceListener>& listener) = 0;
};

class SourceImpl : public Source {
 public:
  // Joins a host or lists its own server in the registry "Scene 0.1" (+ "_sb" with
  // registrySuffix) under the domain `sourceName`, and subscribes the seven host messages.
  SourceImpl(const std::string& sourceName, const IPCTransformOptions& options,
             bool registrySuffix);
  // Forgets the window map, releases the listeners (windows only they held close as usual),
  // then withdraws the own listing and closes the connection; no farewell is sent. Windows
  // still held elsewhere turn inert.
  ~SourceImpl() override;

  SourceImpl(const SourceImpl&) = delete;
  SourceImpl& operator=(const SourceImpl&) = delete;

  bool Update() override;
  void SendSceneSetupReply(const SceneSetupResult& result) override;
  void CreateWindow(std::shared_ptr<SourceWindowImpl>& out, const SceneRect& bounds,
                    uint32_t requestId) override;
  void AddListener(const std::shared_ptr<SourceListener>& listener) override;
  void RemoveListener(const std::shared_ptr<SourceListener>& listener) override;

  // The connection; its endpoint and guid change on a reset.
  SceneRendezvous& rendezvous() const { return **rendezvous_; }
  const SceneRect& coordinateSystem() const { return coordinateSystem_; }
  size_t windowCount() const { return windows_->size(); }
  uint32_t nextWindowId() const { return nextWindowId_; }

  // The first window id of a source made on the thread of `threadId`.
  static uint32_t InitialWindowId(uint64_t threadId) {
    return static_cast<uint32_t>(fmix64(threadId));
  }

 protected:
  // Subscribes the seven host messages on the current endpoint. An override must subscribe
  // them too (calling this first), since a reset runs only the override.
  virtual void RegisterHandlers();
  // The window-making step of CreateWindow: the next id, a window bound to this source, and
  // its weak entry in the map.
  std::shared_ptr<SourceWindowImpl> MakeWindow(const SceneRect& bounds);
  // Calls `function` with the open window of `windowId` (held for the call), else nothing.
  void FindWindowAndCall(uint32_t windowId,
                         const std::function<void(const std::shared_ptr<SourceWindowImpl>&)>& function);
  // For derived sources: the slot windows point into, and the map they enter.
  const std::shared_ptr<RendezvousSlot>& connectionSlot() const { return rendezvous_; }
  uint32_t TakeWindowId() { return nextWindowId_++; }
  void AddWindowToMap(const std::shared_ptr<SourceWindowImpl>& window);
  std::function<void(uint32_t)> MakeOnClosed();

  ListenerRegistry<SourceListener>& listeners() { return listeners_; }

 private:
  using WindowMap =
      std::unordered_map<uint32_t, std::weak_ptr<SourceWindowImpl>, IntegerKeyHash>;

  void HandleDisconnected();
  void HandleTargetCoordinateSystem(const SceneRect& rect);
  void HandleTargetScreenInfoChanged(const TargetScreenInfo& info);
  void HandleTargetInputEvent(uint32_t windowId, const SceneInputEvent& event);
  void HandleFocus(uint32_t windowId, bool focused);
  void HandleQuit();
  void HandleSceneSetupRequest(const SceneSetupParams& params);

  std::shared_ptr<RendezvousSlot> rendezvous_;
  ListenerRegistry<SourceListener> listeners_;
  SceneRect coordinateSystem_;
  // Shared with the windows' on-closed callbacks, which hold it weakly.
  std::shared_ptr<WindowMap> windows_;
  uint32_t nextWindowId_;
};

}  // namespace kova::scene
