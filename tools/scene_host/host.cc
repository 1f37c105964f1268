/*
 * Implements the host's side of the scene protocol in one of two roles: serving, where it lists an
 * endpoint for a source to connect to, or joining, where it searches the registry for a free
 * source and connects there. Whether server_ is set tells the roles apart. Update drives the work:
 * polling delivers frames to Dispatch, which updates windows_ and calls the listener, and
 * connection changes lead towards pairing or to PeerLost. Pairing takes a Hello, a Welcome and a
 * Ready. There are no locks here, so calls belong on the one thread that pumps.
 */
#include "tools/scene_host/host.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <unordered_map>

#include "base/clock.h"
#include "base/murmur_hash.h"
#include "ipc/client.h"
#include "ipc/frame.h"
#include "ipc/server.h"
#include "ipc/server_list/server_list.h"
#include "proto/scene_protocol.h"
#include "scene/image_buffer.h"
#include "tools/scene_host/png_writer.h"

namespace kova::scene_host {
namespace {

using kova::ipc::Client;
using kova::ipc::Header;
using kova::ipc::Server;
using kova::ipc::ServerEntry;
using kova::ipc::ServerList;
using kova::ipc::Variant;
using kova::scene::kSceneServiceId;
using Id = kova::scene::SceneMessageId;

// constexpr, so that the results can serve as case labels in Dispatch.
constexpr uint32_t Num(Id id) { return static_cast<uint32_t>(id); }

constexpr int32_t kHello = static_cast<int32_t>(kova::scene::ConnectedStep::Hello);
constexpr int32_t kWelcome = static_cast<int32_t>(kova::scene::ConnectedStep::Welcome);
constexpr int32_t kReady = static_cast<int32_t>(kova::scene::ConnectedStep::Ready);

// The host's own guid: 64 random bits as two groups of 8 lower-case hex digits, the same shape
// as a source's guid.
std::string MakeGuid() {
  uint32_t words[2] = {0, 0};
  // If random bytes are not to be had, the process id and the clock take their place. The text has
  // a fixed shape: words 0x1a and 0xff give "0000001a-000000ff".
  if (getrandom(words, sizeof(words), 0) != sizeof(words)) {
    const uint64_t t = GetMonotonicTimeNs();
    words[0] = static_cast<uint32_t>(fmix64(static_cast<uint64_t>(getpid()) ^ t));
    words[1] = static_cast<uint32_t>(t);
  }
  char text[32];
  snprintf(text, sizeof(text), "%08x-%08x", words[0], words[1]);
  return text;
}

bool StringAttribute(const ServerEntry& entry, const char* name, std::string* out) {
  auto it = entry.attributes.find(name);
  if (it == entry.attributes.end()) return false;
  return it->second.GetString(out);
}

// The attribute exists, is a Bool, and holds `value`.
bool BoolAttributeIs(const ServerEntry& entry, const char* name, bool value) {
  auto it = entry.attributes.find(name);
  // A missing attribute matches neither value, so an entry that does not state hasClient is not
  // taken for a free one.
  if (it == entry.attributes.end() || it->second.GetType() != Variant::Type::Bool) return false;
  return it->second.GetBool() == value;
}

// Works for any message with the four edge getters, window messages and dirty rectangles alike.
SceneRect RectOf(const auto& m) { return SceneRect{m.top(), m.left(), m.bottom(), m.right()}; }

class HostImpl final : public Host {
 public:
  // A null listener is replaced by nullListener_, so the callbacks below need no null test.
  HostImpl(const HostOptions& options, HostListener* listener)
      : options_(options), listener_(listener ? listener : &nullListener_) {}

  ~HostImpl() override {
    // Endpoints first (no message tells the source), then the own listing.
    client_.reset();
    server_.reset();
    // A joining host has no entry of its own; its ownEntry_.name is empty.
    if (serverList_ && !ownEntry_.name.empty()) serverList_->Remove(ownEntry_.name.c_str());
  }

  // When serving, the callbacks are installed before the entry is listed, so a source that finds
  // it meets a host ready to answer. A joining host only opens the registry; guid_ and
  // endpointUri_ stay empty until TryJoin picks a source.
  bool Init() {
    serverList_.reset(ServerList::Create(options_.registryName));
    if (!serverList_) return false;
    if (options_.role == PairingRole::kJoin) return true;
    guid_ = MakeGuid();
    endpointUri_ = "pipe://scene-" + guid_;
    server_.reset(Server::Create(endpointUri_.c_str(), nullptr, nullptr));
    if (!server_ || server_->HasError()) return false;
    server_->SetStateCallback(
        [this](Server::State state, uint32_t id) { OnServerState(state, id); });
    server_->SetRawHandler([this](uint32_t service, uint32_t message, const void* data,
                                  uint64_t size, uint32_t id, const Header& header) {
      // Frames of an older connection are not the paired source's.
      if (!hasConnection_ || id != connectionId_) return true;
      return Dispatch(service, message, data, size, header);
    });
    ownEntry_ = ServerEntry{};
    ownEntry_.name = endpointUri_;
    ownEntry_.pid = 0;
    FillOwnAttributes();
    return serverList_->Add(ownEntry_);
  }

  void Update() override {
    if (server_) {
      server_->Poll(0, 0);
    } else {
      UpdateClient();
    }
  }

  // Pumps at least once and tests `until` before the clock, so a timeout of 0 still gives one
  // update and one test. Without `until` it uses up the time and answers false.
  bool Run(const std::function<bool()>& until, uint32_t timeoutMs) override {
    // Widened before multiplying: 5000 ms are 5,000,000,000 ns, more than 32 bits hold.
    const uint64_t deadline = GetMonotonicTimeNs() + uint64_t{timeoutMs} * 1000000;
    for (;;) {
      Update();
      if (until && until()) return true;
      if (GetMonotonicTimeNs() >= deadline) return false;
      usleep(200);
    }
  }

  bool IsPaired() const override { return paired_; }
  const std::string& guid() const override { return guid_; }
  const std::string& endpointUri() const override { return endpointUri_; }
  const std::map<uint32_t, HostWindow>& windows() const override { return windows_; }
  // The pointer is good until the window is destroyed or the peer is lost. Both can happen during
  // Update, so look the window up again after pumping.
  const HostWindow* FindWindow(uint32_t windowId) const override {
    auto it = windows_.find(windowId);
    return it == windows_.end() ? nullptr : &it->second;
  }

  // Answers the id to expect in OnSetupReply, or 0 when the send failed; a failed send uses up its
  // id all the same.
  uint32_t SendSceneSetup(const kova::scene::SceneSetupRequest& request) override {
    const uint32_t id = NextRequestId();
    return Send(Num(Id::SceneSetupRequest), request, id) == 0 ? id : 0;
  }

  uint32_t SendCoordinateSystem(const SceneRect& target) override {
    kova::scene::TargetCoordinateSystem m;
    m.set_top(target.top);
    m.set_left(target.left);
    m.set_bottom(target.bottom);
    m.set_right(target.right);
    return Send(Num(Id::TargetCoordinateSystem), m, 0);
  }

  uint32_t SendScreenInfo(float deviceScaleFactor, int32_t depth,
                          int32_t depthPerComponent) override {
    kova::scene::TargetScreenInfoChanged m;
    m.set_device_scale_factor(deviceScaleFactor);
    m.set_depth(depth);
    m.set_depth_per_component(depthPerComponent);
    return Send(Num(Id::TargetScreenInfoChanged), m, 0);
  }

  uint32_t SendInputEvent(uint32_t windowId, const HostInputEvent& event) override {
    kova::scene::TargetInputEvent m;
    m.set_type(event.type);
    // extra is left out at zero, while the other fields are set even at zero.
    if (event.extra != 0) m.set_extra(event.extra);
    m.set_code(event.code);
    m.set_x(event.x);
    m.set_y(event.y);
    m.set_window_id(windowId);
    m.set_modifiers(event.modifiers);
    m.set_character(event.character);
    return Send(Num(Id::TargetInputEvent), m, 0);
  }

  uint32_t SendFocus(uint32_t windowId, bool focused) override {
    kova::scene::Focus m;
    m.set_focused(focused);
    m.set_window_id(windowId);
    return Send(Num(Id::Focus), m, 0);
  }

  uint32_t SendQuit() override { return Send(Num(Id::Quit), kova::scene::Quit(), 0); }

  uint32_t SendDisconnected(int32_t reason) override {
    kova::scene::Disconnected m;
    m.set_reason(reason);
    return Send(Num(Id::Disconnected), m, 0);
  }

  uint32_t NextRequestId() override {
    // 0 stands for "no request" and for a failed send, so the counter steps over it: after
    // 4294967295 comes 1.
    if (++nextRequestId_ == 0) ++nextRequestId_;
    return nextRequestId_;
  }

  uint32_t Send(uint32_t messageId, const google::protobuf::MessageLite& message,
                uint32_t requestId) override {
    // Only a connection is needed, not a pairing: a message sent between connecting and Ready goes
    // out as well.
    if (server_) {
      if (!hasConnection_) return ipc::kSendNotConnected;
      return server_->SendMessage(connectionId_, kSceneServiceId, messageId, message, requestId);
    }
    if (!client_) return ipc::kSendNotConnected;
    return client_->SendMessage(kSceneServiceId, messageId, message, requestId);
  }

  bool SetMessageHandler(uint32_t messageId, MessageHandler handler) override {
    // Dispatch handles these in its own cases and would not reach a registered handler, so the
    // registration is refused.
    if (IsOwnMessage(messageId)) return false;
    if (handler) {
      extraHandlers_[messageId] = std::move(handler);
    } else {
      extraHandlers_.erase(messageId);
    }
    return true;
  }

 private:
  // Must name the same messages as the cases in Dispatch. One missing here would let
  // SetMessageHandler accept a handler that is never called.
  static bool IsOwnMessage(uint32_t id) {
    for (Id own : {Id::Connected, Id::SceneSetupReply, Id::SceneBufferCreated,
                   Id::SceneWindowCreated, Id::SceneWindowDestroyed, Id::SceneWindowUpdated,
                   Id::TargetBufferUpdated, Id::CursorChanged}) {
      if (id == Num(own)) return true;
    }
    return false;
  }

  void FillOwnAttributes() {
    ownEntry_.attributes.clear();
    ownEntry_.attributes["domain"].SetString(options_.domain);
    ownEntry_.attributes["guid"].SetString(guid_);
    ownEntry_.attributes["hasClient"].SetBool(paired_);
    // IsJoinableSource asks for hasSource true, so a joining host passes over the listing of a
    // serving one.
    ownEntry_.attributes["hasSource"].SetBool(false);
  }

  // The listing shows "hasClient" true while a source is paired, so that no second source
  // joins a taken host; it is added again when somebody removed it.
  void RefreshEntry() {
    if (!server_ || !serverList_) return;
    FillOwnAttributes();
    if (!serverList_->Update(ownEntry_)) serverList_->Add(ownEntry_);
  }

  void SetPaired(bool paired) {
    // A repeated Ready or Welcome stops here, so OnPaired comes once per pairing. The listing is
    // refreshed before the listener runs; a loss is reported by PeerLost instead.
    if (paired_ == paired) return;
    paired_ = paired;
    RefreshEntry();
    if (paired) {
      listener_->OnPaired();
    }
  }

  // Forgets the windows before telling the listener, which invalidates pointers from FindWindow.
  // Through connecting_, a peer lost in the middle of the handshake is reported too; an attempt
  // that did not get as far as Connected passes silently.
  void PeerLost() {
    const bool wasPaired = paired_;
    SetPaired(false);
    windows_.clear();
    if (wasPaired || connecting_) listener_->OnPeerLost();
    connecting_ = false;
  }

  // --- Serving ---

  void OnServerState(Server::State state, uint32_t id) {
    if (state == Server::State::Connected) {
      // The newest connection is the source we talk to; an older one is forgotten.
      if (hasConnection_ && id != connectionId_) PeerLost();
      connectionId_ = id;
      hasConnection_ = true;
      connecting_ = true;
      return;
    }
    // For the current connection, any state but Connected counts as loss; the end of a replaced
    // connection is ignored. hasConnection_ falls first, so a send from inside OnPeerLost answers
    // kSendNotConnected.
    if (hasConnection_ && id == connectionId_) {
      hasConnection_ = false;
      PeerLost();
    }
  }

  // --- Joining ---

  void UpdateClient() {
    if (!client_) {
      // nextJoinAttemptNs_ starts at 0, so the first Update tries at once. The pause runs from
      // attempt to attempt: with joinRetryMs at 500, a client lost ten seconds after it joined may
      // be replaced on the next Update.
      const uint64_t now = GetMonotonicTimeNs();
      if (now < nextJoinAttemptNs_) return;
      nextJoinAttemptNs_ = now + uint64_t{options_.joinRetryMs} * 1000000;
      TryJoin();
      if (!client_) return;
    }
    const auto result = client_->Poll(0, 0);
    if (result != ipc::kPollOk) DropClient();
  }

  // Takes the first joinable entry in the order the registry gives them, and leaves client_ empty
  // when there is none or the connection fails at once.
  void TryJoin() {
    const ServerEntry* chosen = nullptr;
    for (const ServerEntry& entry : serverList_->GetServers()) {
      if (IsJoinableSource(entry)) {
        chosen = &entry;
        break;
      }
    }
    if (!chosen) return;
    std::string guid;
    if (!StringAttribute(*chosen, "guid", &guid)) guid.clear();
    // The serving side's guid is part of the shared buffer names, so OpenBuffer needs the source's
    // guid here.
    guid_ = guid;
    endpointUri_ = chosen->name;
    // Cleared before Connect, because OnClientState tests it and a new client has to send its own
    // Hello.
    helloSent_ = false;
    client_.reset(Client::Create(nullptr));
    client_->SetRawHandler(
        [this](uint32_t service, uint32_t message, const void* data, uint64_t size,
               const Header& header) { return Dispatch(service, message, data, size, header); });
    if (client_->Connect(
            endpointUri_.c_str(), [this](Client::State s) { OnClientState(s); }, nullptr) !=
        ipc::kConnectOk) {
      DropClient();
    }
  }

  // A listed, free source of our domain, alive, behind a pipe address (a registry entry decides
  // where we connect, so nothing else is followed). Entries of dead processes are skipped: the
  // registry prunes them only when a registry object is opened.
  bool IsJoinableSource(const ServerEntry& entry) const {
    std::string domain;
    if (!StringAttribute(entry, "domain", &domain) || domain != options_.domain) return false;
    if (!BoolAttributeIs(entry, "hasClient", false)) return false;
    if (!BoolAttributeIs(entry, "hasSource", true)) return false;
    // An entry with pid 0 skips the test for a living process.
    if (entry.pid != 0 && !ipc::IsProcessAlive(entry.pid)) return false;
    return entry.name.rfind("pipe://", 0) == 0;
  }

  void OnClientState(Client::State state) {
    if (state == Client::State::Connected) {
      connecting_ = true;
      // One Hello per client, even if Connected is reported again.
      if (helloSent_) return;
      helloSent_ = true;
      kova::scene::Connected hello;
      hello.set_step(kHello);
      if (!options_.connectedExtra.empty()) hello.set_extra(options_.connectedExtra);
      SendConnected(hello, true);
      return;
    }
    // Loss and failure surface as a Poll result other than Ok; Update drops the client then.
  }

  void DropClient() {
    // The client is destroyed outside its own callbacks: Update calls this after Poll returned.
    client_.reset();
    PeerLost();
  }

  // --- Messages ---

  // Sends a Connected. The step the host originates (Hello when joining, Welcome when serving)
  // carries the configured unknown fields after the known ones; a Ready goes back exactly as
  // the Welcome came, with only its step changed.
  void SendConnected(const kova::scene::Connected& message, bool withOwnFields) {
    std::string payload = message.SerializeAsString();
    // Serialized protobuf fields can be joined end to end, so the receiver parses these bytes as
    // further fields of the same message.
    if (withOwnFields) payload += options_.connectedUnknownFields;
    if (server_) {
      if (hasConnection_) {
        server_->Send(connectionId_, kSceneServiceId, Num(Id::Connected), payload.data(),
                      payload.size(), 0);
      }
    } else if (client_) {
      client_->Send(kSceneServiceId, Num(Id::Connected), payload.data(), payload.size(), 0);
    }
  }

  // Answers false only for another service; a scene message answers true even when it does not
  // parse or has no handler. Window state is changed before the listener is called, so a callback
  // sees the new state.
  bool Dispatch(uint32_t service, uint32_t message, const void* data, uint64_t size,
                const Header& header) {
    if (service != kSceneServiceId) return false;
    const uint32_t requestId = ipc::GetRequestId(header);
    // ParseFromArray takes an int, so a payload beyond INT32_MAX is dropped instead of having its
    // size cut.
    const int length = size > INT32_MAX ? -1 : static_cast<int>(size);
    if (length < 0) return true;
    switch (message) {
      case Num(Id::Connected): {
        kova::scene::Connected m;
        if (m.ParseFromArray(data, length)) HandleConnected(m);
        return true;
      }
      case Num(Id::SceneSetupReply): {
        kova::scene::SceneSetupReply m;
        if (m.ParseFromArray(data, length)) listener_->OnSetupReply(m, requestId);
        return true;
      }
      case Num(Id::SceneWindowCreated): {
        kova::scene::SceneWindowCreated m;
        if (!m.ParseFromArray(data, length)) return true;
        HostWindow& w = windows_[m.window_id()];
        // An id that is announced again starts afresh, without the buffer or update count of the
        // earlier window.
        w = HostWindow{};
        w.windowId = m.window_id();
        w.bounds = RectOf(m);
        listener_->OnWindowCreated(w, requestId);
        return true;
      }
      case Num(Id::SceneWindowDestroyed): {
        kova::scene::SceneWindowDestroyed m;
        if (!m.ParseFromArray(data, length)) return true;
        // Erased before the callback, inside which FindWindow already answers null. An id that was
        // not in the map is still reported.
        windows_.erase(m.window_id());
        listener_->OnWindowDestroyed(m.window_id(), m.status());
        return true;
      }
      case Num(Id::SceneWindowUpdated): {
        kova::scene::SceneWindowUpdated m;
        if (!m.ParseFromArray(data, length)) return true;
        if (HostWindow* w = Find(m.window_id())) {
          w->bounds = RectOf(m);
          listener_->OnWindowUpdated(*w);
        }
        return true;
      }
      case Num(Id::SceneBufferCreated): {
        kova::scene::SceneBufferCreated m;
        if (!m.ParseFromArray(data, length)) return true;
        // The window has to be announced before its buffer; for an unknown id the message is
        // dropped and the listener hears nothing.
        if (HostWindow* w = Find(m.window_id())) OpenBuffer(*w, m.size());
        return true;
      }
      case Num(Id::TargetBufferUpdated): {
        kova::scene::TargetBufferUpdated m;
        if (!m.ParseFromArray(data, length)) return true;
        if (HostWindow* w = Find(m.window_id())) {
          // The rectangles are those of the latest message, not a sum, while updateCount goes on
          // counting. Whoever needs every dirty area must collect it in OnBufferUpdated.
          w->dirtyRects.clear();
          for (const auto& r : m.dirty_rects()) w->dirtyRects.push_back(RectOf(r));
          ++w->updateCount;
          listener_->OnBufferUpdated(*w);
        }
        return true;
      }
      case Num(Id::CursorChanged): {
        kova::scene::CursorChanged m;
        if (!m.ParseFromArray(data, length)) return true;
        if (HostWindow* w = Find(m.window_id())) {
          w->cursor = m.cursor();
          listener_->OnCursorChanged(*w);
        }
        return true;
      }
      default: {
        auto it = extraHandlers_.find(message);
        if (it != extraHandlers_.end()) {
          // A copy: the handler may replace itself.
          MessageHandler handler = it->second;
          handler(data, size, requestId);
        }
        return true;
      }
    }
  }

  HostWindow* Find(uint32_t windowId) {
    auto it = windows_.find(windowId);
    return it == windows_.end() ? nullptr : &it->second;
  }

  void HandleConnected(kova::scene::Connected& m) {
    // The listener sees the message as it came, before its step is overwritten below.
    listener_->OnConnected(m);
    if (server_) {
      // When serving, the source sends Hello and later Ready. The Welcome is built from the
      // received Hello, so the source's own extra goes back to it unless connectedExtra replaces
      // it.
      if (m.step() == kHello) {
        m.set_step(kWelcome);
        if (!options_.connectedExtra.empty()) m.set_extra(options_.connectedExtra);
        SendConnected(m, true);
      } else if (m.step() == kReady) {
        connecting_ = false;
        SetPaired(true);
      }
      return;
    }
    // When joining, the host sent the Hello from OnClientState, and its Ready completes the
    // pairing; no further answer is awaited.
    if (m.step() == kWelcome) {
      // The answer is the received object with only the step changed.
      m.set_step(kReady);
      SendConnected(m, false);
      connecting_ = false;
      SetPaired(true);
    }
  }

  // The listener is called even when no buffer could be opened, so it must test w.buffer. A size
  // of -5, for example, is recorded as 0 and not opened, being smaller than the header.
  void OpenBuffer(HostWindow& w, int32_t size) {
    w.buffer.reset();
    w.announcedBufferSize = size < 0 ? 0 : static_cast<uint32_t>(size);
    // Guid, window id and size together make the name, so a wrong value in any of them looks for a
    // different buffer.
    w.bufferName = kova::scene::ImageBufferName(guid_, w.windowId, w.announcedBufferSize);
    if (size >= static_cast<int32_t>(kova::scene::kImageBufferHeaderSize)) {
      w.buffer = ImageBufferView::Open(w.bufferName, w.announcedBufferSize);
    }
    listener_->OnBufferCreated(w);
  }

  HostOptions options_;
  HostListener nullListener_;
  HostListener* listener_;
  std::unique_ptr<ServerList> serverList_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
  ServerEntry ownEntry_;
  // The guid of the serving side: the host's own when serving, the chosen source's when joining.
  std::string guid_;
  std::string endpointUri_;
  uint32_t connectionId_ = 0;
  // connectionId_ has a meaning only while this is true.
  bool hasConnection_ = false;
  // True from the moment a connection stands until the pairing is complete or the peer is lost.
  bool connecting_ = false;
  bool paired_ = false;
  bool helloSent_ = false;
  uint64_t nextJoinAttemptNs_ = 0;
  uint32_t nextRequestId_ = 0;
  std::map<uint32_t, HostWindow> windows_;
  // Unlike windows_, these outlive a lost peer; only SetMessageHandler changes them.
  std::unordered_map<uint32_t, MessageHandler> extraHandlers_;
};

}  // namespace

std::unique_ptr<Host> Host::Create(const HostOptions& options, HostListener* listener) {
  auto host = std::make_unique<HostImpl>(options, listener);
  // The destructor copes with a host whose Init stopped half-way, since it tests serverList_ and
  // the entry's name.
  if (!host->Init()) return nullptr;
  return host;
}

bool SaveWindowPng(const HostWindow& window, const std::string& path, std::string* error) {
  if (!window.buffer) {
    if (error) *error = "window " + std::to_string(window.windowId) + " has no buffer";
    return false;
  }
  kova::scene::ImageBufferHeader header;
  std::vector<uint32_t> pixels;
  // The picture's size comes from the buffer's own header, not from window.bounds, which other
  // messages update.
  if (!window.buffer->ReadPixels(&header, &pixels)) {
    if (error) *error = "the buffer's header does not fit its mapping";
    return false;
  }
  return WritePng(path, header.width, header.height, pixels.data(), error);
}

kova::scene::SceneSetupRequest MakeSetupRequest(const std::string& sourceName,
                                                const SceneRect& target, const SceneRect& window,
                                                bool createWindow) {
  kova::scene::SceneSetupRequest r;
  r.set_source_name(sourceName);
  r.set_target_top(target.top);
  r.set_target_left(target.left);
  r.set_target_bottom(target.bottom);
  r.set_target_right(target.right);
  r.set_window_top(window.top);
  r.set_window_left(window.left);
  r.set_window_bottom(window.bottom);
  r.set_window_right(window.right);
  r.set_create_window(createWindow);
  // Pixel formats form a list, and this offers a single one. Format 1 and buffer mode 2 are also
  // what AcceptedSetup in the test sources answers.
  r.add_pixel_formats(1);
  r.set_buffer_modes(2);
  r.set_limit(0);
  r.set_device_scale_factor(1.0f);
  r.set_depth(32);
  r.set_depth_per_component(8);
  return r;
}

}  // namespace kova::scene_host
