/*
 * Turns messages from a scene host into listener calls and sends window announcements and set-up
 * replies back. A pump of the connection runs the subscribed handlers, which copy the parsed
 * fields into plain records and pass them to the listeners, looking up an open window first where
 * the message names one. The connection sits in a shared slot that windows also hold, so emptying
 * the slot cuts off every window at once. The window map holds weak entries only, which leaves the
 * lifetime of a window to whoever asked for it. Subscriptions belong to one endpoint, so they are
 * made again after each connection reset.
 */
#include "scene/source.h"

#include <climits>
#include <utility>

#include "base/clock.h"
#include "ipc/frame.h"
#include "proto/ipc.pb.h"
#include "proto/scene.pb.h"
#include "scene/scene_messages.h"

namespace kova::scene {
namespace {

constexpr char kRegistryName[] = "Scene 0.1";
constexpr char kRegistrySuffix[] = "_sb";

SceneRect RectOf(int32_t top, int32_t left, int32_t bottom, int32_t right) {
  return SceneRect{top, left, bottom, right};
}

}  // namespace

bool ParseSceneMessage(google::protobuf::MessageLite& message, const void* data, uint64_t size) {
  // The parser takes an int, so a larger size must be refused before the cast: 4294967306 would
  // otherwise become 10 and parse just the first ten bytes.
  if (size > INT_MAX) return false;
  return message.ParseFromArray(data, static_cast<int>(size));
}

// Both endpoint kinds end up calling the same handler. The server form passes one extra argument,
// which the wrapping lambda drops, while the client form takes the handler directly. The old
// subscription is removed first, so running this again for the same message leaves the new handler
// in its place.
void RegisterParsedHandler(IPC* endpoint, uint32_t messageId, RawSceneHandler handler) {
  if (!endpoint || !handler) return;
  if (endpoint->isServer()) {
    ipc::Server* server = endpoint->server();
    server->UnregisterHandler(kSceneServiceId, messageId);
    server->RegisterHandler(
        kSceneServiceId, messageId,
        [handler = std::move(handler)](const void* data, uint64_t size, uint32_t,
                                       const ipc::Header& header) { handler(data, size, header); },
        0);
  } else {
    ipc::Client* client = endpoint->client();
    client->UnregisterHandler(kSceneServiceId, messageId);
    client->RegisterHandler(kSceneServiceId, messageId, std::move(handler));
  }
}

SourceImpl::SourceImpl(const std::string& sourceName, const IPCTransformOptions& options,
                       bool registrySuffix)
    : rendezvous_(std::make_shared<RendezvousSlot>()),
      windows_(std::make_shared<WindowMap>()),
      nextWindowId_(InitialWindowId(GetThreadId())) {
  // With the suffix the name becomes "Scene 0.1_sb", a registry separate from the plain one.
  std::string registryName = kRegistryName;
  if (registrySuffix) registryName += kRegistrySuffix;
  *rendezvous_ = std::make_unique<SceneRendezvous>(registryName, sourceName, true, options);
  // This class's own subscriptions; a derived source runs its override from its constructor.
  SourceImpl::RegisterHandlers();
}

SourceImpl::~SourceImpl() {
  // The map goes first because closing windows call back into it: with its only lasting owner
  // gone, their weak reference no longer locks and the callback does nothing. The connection must
  // outlive the listeners' windows, so the slot is emptied last.
  windows_.reset();
  // Listeners may hold the last reference to windows; those still tell the host they close.
  listeners_.Clear();
  // Windows still held elsewhere turn inert from here on.
  rendezvous_->reset();
}

// The endpoint is fetched anew on each run because a reset replaces it. The handlers capture this
// object, not the endpoint, so the same code serves every connection.
void SourceImpl::RegisterHandlers() {
  IPC* endpoint = rendezvous().ipc();
  SubscribeMessage<Disconnected>(endpoint, ToId(SceneMessageId::Disconnected),
                                 [this](const Disconnected&, const ipc::Header&) {
                                   HandleDisconnected();
                                 });
  SubscribeMessage<TargetCoordinateSystem>(
      endpoint, ToId(SceneMessageId::TargetCoordinateSystem),
      [this](const TargetCoordinateSystem& m, const ipc::Header&) {
        HandleTargetCoordinateSystem(RectOf(m.top(), m.left(), m.bottom(), m.right()));
      });
  SubscribeMessage<TargetInputEvent>(
      endpoint, ToId(SceneMessageId::TargetInputEvent), [this](const TargetInputEvent& m, const ipc::Header&) {
        HandleTargetInputEvent(m.window_id(), SceneInputEvent{m.type(), m.code(), m.x(), m.y(),
                                                              m.modifiers(), m.character()});
      });
  SubscribeMessage<TargetScreenInfoChanged>(
      endpoint, ToId(SceneMessageId::TargetScreenInfoChanged),
      [this](const TargetScreenInfoChanged& m, const ipc::Header&) {
        HandleTargetScreenInfoChanged(
            TargetScreenInfo{m.device_scale_factor(), m.depth(), m.depth_per_component()});
      });
  SubscribeMessage<Quit>(endpoint, ToId(SceneMessageId::Quit),
                         [this](const Quit&, const ipc::Header&) { HandleQuit(); });
  SubscribeMessage<Focus>(endpoint, ToId(SceneMessageId::Focus), [this](const Focus& m, const ipc::Header&) {
    HandleFocus(m.window_id(), m.focused());
  });
  SubscribeMessage<SceneSetupRequest>(
      endpoint, ToId(SceneMessageId::SceneSetupRequest),
      [this](const SceneSetupRequest& m, const ipc::Header& header) {
        SceneSetupParams params;
        params.sourceName = m.source_name();
        params.target = RectOf(m.target_top(), m.target_left(), m.target_bottom(), m.target_right());
        params.createWindow = m.create_window();
        params.window = RectOf(m.window_top(), m.window_left(), m.window_bottom(), m.window_right());
        params.pixelFormats.assign(m.pixel_formats().begin(), m.pixel_formats().end());
        params.bufferModes = static_cast<uint32_t>(m.buffer_modes());
        params.limit = m.limit();
        params.deviceScaleFactor = m.device_scale_factor();
        params.depth = m.depth();
        params.depthPerComponent = m.depth_per_component();
        // The id lives in the frame header, not in the message, so it is copied here for the
        // listener to put into its reply.
        params.requestId = ipc::GetRequestId(header);
        HandleSceneSetupRequest(params);
      });
}

bool SourceImpl::Update() {
  if (rendezvous().Update() == SceneRendezvous::UpdateResult::Reset) {
    // The new endpoint has no subscriptions yet. They are made before the listeners hear of the
    // loss, and through the virtual call, so a derived source's own messages return too. A
    // Disconnected message followed by a reset gives listeners two OnDisconnected calls.
    RegisterHandlers();
    listeners_.Notify([](SourceListener& l) { l.OnDisconnected(); });
  }
  return false;
}

void SourceImpl::SendSceneSetupReply(const SceneSetupResult& result) {
  SceneSetupReply reply;
  reply.set_top(result.window.top);
  reply.set_left(result.window.left);
  reply.set_bottom(result.window.bottom);
  reply.set_right(result.window.right);
  reply.set_flag(result.flag);
  reply.set_pixel_format(static_cast<int32_t>(result.pixelFormat));
  reply.set_buffer_mode(static_cast<int32_t>(result.bufferMode));
  reply.set_status(result.status);
  rendezvous().Send(kSceneServiceId, ToId(SceneMessageId::SceneSetupReply), reply, result.requestId);
}

// The callback captures the map weakly and not this source, so a window that outlives the source
// can still run it without touching freed memory.
std::function<void(uint32_t)> SourceImpl::MakeOnClosed() {
  return [map = std::weak_ptr<WindowMap>(windows_)](uint32_t id) {
    if (const std::shared_ptr<WindowMap> windows = map.lock()) windows->erase(id);
  };
}

// The entry is weak, so the map never keeps a window alive. An id that is already present has its
// entry replaced.
void SourceImpl::AddWindowToMap(const std::shared_ptr<SourceWindowImpl>& window) {
  (*windows_)[window->windowId()] = window;
}

std::shared_ptr<SourceWindowImpl> SourceImpl::MakeWindow(const SceneRect& bounds) {
  const uint32_t id = TakeWindowId();
  auto window = std::make_shared<SourceWindowImpl>(rendezvous_, bounds, id, MakeOnClosed());
  AddWindowToMap(window);
  return window;
}

// The window is in the map before the host learns its id. The result is stored last, so a window
// that `out` held before is let go only after the new one has been announced.
void SourceImpl::CreateWindow(std::shared_ptr<SourceWindowImpl>& out, const SceneRect& bounds,
                              uint32_t requestId) {
  std::shared_ptr<SourceWindowImpl> window = MakeWindow(bounds);
  SceneWindowCreated message;
  message.set_top(bounds.top);
  message.set_left(bounds.left);
  message.set_bottom(bounds.bottom);
  message.set_right(bounds.right);
  message.set_window_id(window->windowId());
  rendezvous().Send(kSceneServiceId, ToId(SceneMessageId::SceneWindowCreated), message, requestId);
  out = std::move(window);
}

void SourceImpl::AddListener(const std::shared_ptr<SourceListener>& listener) {
  listeners_.Add(listener);
}

void SourceImpl::RemoveListener(const std::shared_ptr<SourceListener>& listener) {
  listeners_.Remove(listener);
}

void SourceImpl::FindWindowAndCall(
    uint32_t windowId, const std::function<void(const std::shared_ptr<SourceWindowImpl>&)>& function) {
  if (!function) return;
  const auto it = windows_->find(windowId);
  if (it == windows_->end()) return;
  // A window being destroyed no longer locks; a closed one has left the map already.
  const std::shared_ptr<SourceWindowImpl> window = it->second.lock();
  // The local reference keeps the window alive for the whole call. The iterator is not used after
  // this point, so the function may close the window and thereby erase its entry.
  if (window && !window->closed()) function(window);
}

void SourceImpl::HandleDisconnected() {
  listeners_.Notify([](SourceListener& l) { l.OnDisconnected(); });
}

void SourceImpl::HandleTargetCoordinateSystem(const SceneRect& rect) {
  // Stored before the listeners run, so one that reads coordinateSystem() during the call sees the
  // new rectangle.
  coordinateSystem_ = rect;
  listeners_.Notify([this](SourceListener& l) { l.OnTargetCoordinateSystem(coordinateSystem_); });
}

void SourceImpl::HandleTargetScreenInfoChanged(const TargetScreenInfo& info) {
  listeners_.Notify([&info](SourceListener& l) { l.OnTargetScreenInfoChanged(info); });
}

// An event for an unknown or closed window is dropped without reaching a listener.
void SourceImpl::HandleTargetInputEvent(uint32_t windowId, const SceneInputEvent& event) {
  FindWindowAndCall(windowId, [this, &event](const std::shared_ptr<SourceWindowImpl>& window) {
    listeners_.Notify([&](SourceListener& l) { l.OnInputEvent(window, event); });
  });
}

void SourceImpl::HandleFocus(uint32_t windowId, bool focused) {
  FindWindowAndCall(windowId, [this, focused](const std::shared_ptr<SourceWindowImpl>& window) {
    listeners_.Notify([&](SourceListener& l) { l.OnFocus(window, focused); });
  });
}

void SourceImpl::HandleQuit() {
  listeners_.Notify([](SourceListener& l) { l.OnQuit(); });
}

void SourceImpl::HandleSceneSetupRequest(const SceneSetupParams& params) {
  if (params.createWindow) {
    // Nothing else holds this window, so it closes on release: the host hears the creation
    // (with the request id) and the destruction before the reply.
    std::shared_ptr<SourceWindowImpl> window;
    // This window uses up an id: if the next id is 41, it takes 41 and a window the listener then
    // makes gets 42.
    CreateWindow(window, params.window, params.requestId);
    window.reset();
  }
  // No reply is sent from here; a listener answers through SendSceneSetupReply, during this call
  // or later, and must copy what it needs from the parameters if later.
  listeners_.Notify([&params](SourceListener& l) { l.OnSceneSetup(params); });
}

}  // namespace kova::scene
