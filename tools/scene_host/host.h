#pragma once

// The reference scene host: the host's end of the scene protocol, built on the IPC library and
// the scene schema. It pairs with one source at a time, either way round:
//
//   Serve: the host lists itself in the registry (domain, "guid", "hasSource" false, a pipe
//          address, "hasClient" false while free and true while a source is paired) and waits;
//          a source joins it, sends Hello, the host answers Welcome and is ready on the
//          source's Ready. The newest connection is the source; an older one is dropped from
//          the host's view. The listing is withdrawn when the host is destroyed.
//   Join:  the host looks in the registry for a listed, free source of its domain and connects
//          to it; it sends Hello, answers the source's Welcome with Ready and is ready.
//
// The host sends every host message of the scene schema (with a request id where the schema
// has one) and turns every source message into a HostListener call, keeping per-window state:
// bounds, cursor, the rectangles of the last update and the window's image buffer, which it
// opens by name at every SceneBufferCreated and reads under the buffer's mutex.
//
// Threads: none. Everything happens inside Update()/Run() on the thread that pumps the host;
// listener calls come from there too. Messages of other schemas (the browser protocol) reach
// handlers added with SetMessageHandler, so later schemas slot in without changing this class.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/scene_rect.h"
#include "proto/scene.pb.h"
#include "proto/scene_protocol.h"
#include "tools/scene_host/image_buffer_view.h"

namespace google::protobuf {
class MessageLite;
}

namespace kova::scene_host {

using kova::scene::SceneRect;

enum class PairingRole { kServe, kJoin };

struct HostOptions {
  PairingRole role = PairingRole::kServe;
  // The registry the source uses ("Scene 0.1" with the "_sb" suffix) and the source's name.
  std::string registryName = "Scene 0.1_sb";
  std::string domain = "Scene CEF v0.1";
  // Put into the Connected message the host originates (Hello when joining, Welcome when
  // serving): `extra` when not empty, and `connectedUnknownFields` (serialised fields the schema
  // does not know) appended to the payload. The source must send both back unchanged.
  std::string connectedExtra;
  std::string connectedUnknownFields;
  // Join role: how often the registry is searched while no source is joined.
  uint32_t joinRetryMs = 20;
};

// One window of the paired source, as the host knows it. Valid until the window is destroyed or
// the pairing ends; listeners get a reference that is valid during the call.
struct HostWindow {
  uint32_t windowId = 0;
  SceneRect bounds;
  int32_t cursor = 0;
  // Rectangles of the most recent TargetBufferUpdated, in paint order, and how many updates
  // have arrived.
  std::vector<SceneRect> dirtyRects;
  uint64_t updateCount = 0;
  // The window's image buffer as opened at the last SceneBufferCreated; null when none was
  // announced or it could not be opened.
  std::unique_ptr<ImageBufferView> buffer;
  // The size and name the last SceneBufferCreated gave (also when opening failed).
  uint32_t announcedBufferSize = 0;
  std::string bufferName;
};

// One host input event (TargetInputEvent). `type` is a kova::scene::InputEventType value, `code`
// the button, wheel delta or virtual key.
struct HostInputEvent {
  int32_t type = 0;
  int32_t code = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t modifiers = 0;
  uint32_t character = 0;
  int32_t extra = 0;
};

// Called on the pumping thread from inside Host::Update. Every operation has an empty default.
// A listener may call the host's send operations; it must not pump (Update, Run) or destroy
// the host.
class HostListener {
 public:
  virtual ~HostListener() = default;
  // The handshake completed with a source.
  virtual void OnPaired() {}
  // The paired (or connecting) source went away; every window was forgotten.
  virtual void OnPeerLost() {}
  // Every Connected message received, as parsed (unknown fields are kept in the message).
  virtual void OnConnected(const kova::scene::Connected& /*message*/) {}
  virtual void OnSetupReply(const kova::scene::SceneSetupReply& /*reply*/, uint32_t /*requestId*/) {
  }
  virtual void OnWindowCreated(const HostWindow& /*window*/, uint32_t /*requestId*/) {}
  // The window has already left the host's table; `windowId` and `status` are the message's.
  virtual void OnWindowDestroyed(uint32_t /*windowId*/, int32_t /*status*/) {}
  virtual void OnWindowUpdated(const HostWindow& /*window*/) {}
  // After the host tried to open the buffer; window.buffer is null when that failed.
  virtual void OnBufferCreated(const HostWindow& /*window*/) {}
  virtual void OnBufferUpdated(const HostWindow& /*window*/) {}
  virtual void OnCursorChanged(const HostWindow& /*window*/) {}
};

// Handler for a service-3000 message the host has no typed handling for: the payload and the
// request id of its header. Called on the pumping thread.
using MessageHandler = std::function<void(const void* data, uint64_t size, uint32_t requestId)>;

class Host {
 public:
  // Creates the host and starts pairing: a listed server (Serve) or a registry search that
  // runs on every Update until a source is found (Join). Null when the registry cannot be
  // opened or the server cannot listen. `listener` may be null; it must outlive the host.
  static std::unique_ptr<Host> Create(const HostOptions& options, HostListener* listener);
  virtual ~Host() = default;

  // One pump without waiting: polls the endpoint, dispatches what arrived, pairs.
  virtual void Update() = 0;
  // Pumps until `until` answers true (checked after every pump) or `timeoutMs` passed;
  // answers whether `until` held. Between idle pumps it sleeps briefly (at most 1 ms).
  virtual bool Run(const std::function<bool()>& until, uint32_t timeoutMs) = 0;

  virtual bool IsPaired() const = 0;
  // The connection's guid: the own one while serving, the joined source's "guid" attribute
  // while joined (empty before a source was found).
  virtual const std::string& guid() const = 0;
  // The own listing's address while serving, the joined source's address while joined.
  virtual const std::string& endpointUri() const = 0;

  // Windows of the paired source by id.
  virtual const std::map<uint32_t, HostWindow>& windows() const = 0;
  virtual const HostWindow* FindWindow(uint32_t windowId) const = 0;

  // Senders. Each answers the IPC send result (0 when the bytes were accepted); a host that is
  // not connected answers non-zero and sends nothing.
  // SceneSetupRequest with a fresh, non-zero request id; answers that id (0 when the send
  // failed).
  virtual uint32_t SendSceneSetup(const kova::scene::SceneSetupRequest& request) = 0;
  virtual uint32_t SendCoordinateSystem(const SceneRect& target) = 0;
  virtual uint32_t SendScreenInfo(float deviceScaleFactor, int32_t depth,
                                  int32_t depthPerComponent) = 0;
  virtual uint32_t SendInputEvent(uint32_t windowId, const HostInputEvent& event) = 0;
  virtual uint32_t SendFocus(uint32_t windowId, bool focused) = 0;
  virtual uint32_t SendQuit() = 0;
  virtual uint32_t SendDisconnected(int32_t reason) = 0;

  // Extension points for later schemas sharing service 3000.
  virtual uint32_t NextRequestId() = 0;
  virtual uint32_t Send(uint32_t messageId, const google::protobuf::MessageLite& message,
                        uint32_t requestId) = 0;
  // Replaces the handler of a message id the host does not handle itself (ids of the scene
  // schema's source messages cannot be taken). An empty handler removes it.
  virtual bool SetMessageHandler(uint32_t messageId, MessageHandler handler) = 0;
};

// Saves the window's buffer, read under its mutex, as a PNG at `path` (see WritePng). False,
// with `error` set when given, when the window has no buffer, its header does not fit the
// mapping, or the file cannot be written.
bool SaveWindowPng(const HostWindow& window, const std::string& path, std::string* error);

// A set-up request with the values a plain host offers: the given source name, target area
// and window rectangle, pixel format 1, buffer mode 2, limit 0, scale 1, depth 32 and 8 bits
// per component.
kova::scene::SceneSetupRequest MakeSetupRequest(const std::string& sourceName,
                                                const SceneRect& target, const SceneRect& window,
                                                bool createWindow);

}  // namespace kova::scene_host
