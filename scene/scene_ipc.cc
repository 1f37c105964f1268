/*
 * Implements both ends of a pairing handshake behind one interface, so the caller need not care
 * which side it is on. The client sends Hello once connected, the server answers Welcome, and the
 * client replies Ready; each side then sets its status to Ready. A raw handler picks the handshake
 * frames out of the incoming traffic and declines the rest. Lost connections and failed sends
 * lower the status, which the owner reads after pumping with Update().
 */
#include "scene/scene_ipc.h"

#include <climits>
#include <optional>
#include <utility>

#include "proto/scene.pb.h"
#include "scene/scene_messages.h"

namespace kova::scene {
namespace {

// Parses a raw frame as Connected when its message id is the handshake's. The service id is
// not examined: the raw handler sees only what the endpoint hands it.
bool ParseConnected(uint32_t messageId, const void* data, uint64_t size, Connected* out) {
  if (messageId != ToId(SceneMessageId::Connected)) return false;
  // ParseFromArray takes an int, so a larger size would be changed by the cast below.
  if (size > INT_MAX) return false;
  // A frame that does not parse gives false as well, and the raw handlers then decline it like any
  // foreign message.
  return out->ParseFromArray(data, static_cast<int>(size));
}

class IPCClient final : public IPC {
 public:
  IPCClient(const std::string& uri, const IPCTransformOptions& options)
      : endpoint_(ipc::Client::Create(nullptr)) {
    isServer_ = false;
    // The handlers capture this, so the object must stay at its address while endpoint_, which it
    // owns, can still call them.
    endpoint_->SetRawHandler([this](uint32_t, uint32_t messageId, const void* data,
                                    uint64_t size, const ipc::Header&) {
      return OnRawMessage(messageId, data, size);
    });
    // Both functions are needed: with just one of them set, the endpoint runs without crypto.
    if (options.transform && options.keyFunction) {
      endpoint_->SetCrypto(
          [transform = options.transform](void* data, uint64_t* size, bool outgoing) {
            return transform ? transform(data, size, outgoing) : true;
          },
          [keyFunction = options.keyFunction](const std::string& key) {
            // The key arrives as const here, so the function gets a copy that it may change; on
            // the server it works on the endpoint's own string.
            std::string copy = key;
            keyFunction(copy);
          },
          options.extraBufferSize);
    }
    // Connecting comes last because a state change may send Hello, and by then the raw handler and
    // the crypto must be in place.
    endpoint_->Connect(uri.c_str(), [this](ipc::Client::State state) { OnClientState(state); },
                       nullptr);
  }

  // Anything but kPollOk counts as the end of this client; SceneRendezvous then replaces it with a
  // server.
  bool Update() override { return endpoint_->Poll(0, 0) == ipc::kPollOk; }

  void HandleConnected(Connected& message) override {
    // Only Welcome concerns a client; the other steps are ignored, though OnRawMessage() still
    // reports the frame as handled.
    if (message.step() != ToStep(ConnectedStep::Welcome)) return;
    // The received message is sent back with just its step changed, so its other fields return to
    // the server as they came.
    message.set_step(ToStep(ConnectedStep::Ready));
    SendMessage(kSceneServiceId, ToId(SceneMessageId::Connected), message, 0);
    status_ = Status::Ready;
  }

  ipc::SendResult SendMessage(uint32_t serviceId, uint32_t messageId,
                              const google::protobuf::MessageLite& message,
                              uint32_t requestId) override {
    const ipc::SendResult result = endpoint_->SendMessage(serviceId, messageId, message, requestId);
    // A failed send is not announced here; a paired rendezvous notices the lowered status on its
    // next Update() and reports a reset.
    if (result != ipc::kSendOk) status_ = Status::NotReady;
    return result;
  }

  ipc::Client* client() override { return endpoint_.get(); }

 private:
  void OnClientState(ipc::Client::State state) {
    switch (state) {
      case ipc::Client::State::Connected:
        // One client object greets once, even if the Connected state is reported again; the flag
        // is never cleared.
        if (!helloSent_) {
          Connected hello;
          hello.set_step(ToStep(ConnectedStep::Hello));
          SendMessage(kSceneServiceId, ToId(SceneMessageId::Connected), hello, 0);
          helloSent_ = true;
        }
        break;
      case ipc::Client::State::Disconnected:
      case ipc::Client::State::ConnectionLost:
      case ipc::Client::State::Failed:
        status_ = Status::NotReady;
        break;
      default:
        break;
    }
  }

  bool OnRawMessage(uint32_t messageId, const void* data, uint64_t size) {
    Connected message;
    if (!ParseConnected(messageId, data, size, &message)) return false;
    HandleConnected(message);
    return true;
  }

  std::unique_ptr<ipc::Client> endpoint_;
  bool helloSent_ = false;
};

class IPCServer final : public IPC {
 public:
  IPCServer(const std::string& uri, const IPCTransformOptions& options)
      : endpoint_(ipc::Server::Create(uri.c_str(), nullptr, nullptr)) {
    // A failure to listen does not throw. It is kept as a status, which must be read before the
    // first Update(), since that call overwrites it with NotReady.
    if (endpoint_->HasError()) status_ = Status::StartFailed;
    endpoint_->SetStateCallback([this](ipc::Server::State state, uint32_t connectionId) {
      OnServerState(state, connectionId);
    });
    endpoint_->SetRawHandler([this](uint32_t, uint32_t messageId, const void* data,
                                    uint64_t size, uint32_t, const ipc::Header&) {
      return OnRawMessage(messageId, data, size);
    });
    if (options.transform && options.keyFunction) {
      endpoint_->SetCrypto(
          [transform = options.transform](uint32_t, void* data, uint64_t* size, bool outgoing) {
            return transform ? transform(data, size, outgoing) : true;
          },
          [keyFunction = options.keyFunction](uint32_t, std::string& key) { keyFunction(key); },
          options.extraBufferSize);
    }
    isServer_ = true;
  }

  bool Update() override {
    if (!endpoint_) return false;
    // The result of Poll is not used; HasError() alone decides whether the server is still alive.
    endpoint_->Poll(0, 0);
    if (endpoint_->HasError()) {
      status_ = Status::NotReady;
      return false;
    }
    return true;
  }

  void HandleConnected(Connected& message) override {
    // The server answers Hello with Welcome but becomes ready only on the client's Ready, so a
    // bare connection or a half-finished handshake does not count as a host.
    if (message.step() == ToStep(ConnectedStep::Hello)) {
      message.set_step(ToStep(ConnectedStep::Welcome));
      SendMessage(kSceneServiceId, ToId(SceneMessageId::Connected), message, 0);
    } else if (message.step() == ToStep(ConnectedStep::Ready)) {
      status_ = Status::Ready;
    }
  }

  ipc::SendResult SendMessage(uint32_t serviceId, uint32_t messageId,
                              const google::protobuf::MessageLite& message,
                              uint32_t requestId) override {
    // Before the first host connects there is no connection to send to.
    const ipc::SendResult result =
        connectionId_ ? endpoint_->SendMessage(*connectionId_, serviceId, messageId, message,
                                               requestId)
                      : ipc::kSendUnknownConnection;
    // This also covers a send before the first connection, which gives kSendUnknownConnection
    // without reaching the endpoint.
    if (result != ipc::kSendOk) status_ = Status::NotReady;
    return result;
  }

  ipc::Server* server() override { return endpoint_.get(); }

 private:
  // A new connection only selects where messages go; readiness has to come from the handshake.
  // Every state other than Connected is treated as a drop.
  void OnServerState(ipc::Server::State state, uint32_t connectionId) {
    if (state == ipc::Server::State::Connected) {
      // The newest connection is the host from now on.
      connectionId_ = connectionId;
    } else {
      // Any connection dropping ends readiness, whichever it was.
      status_ = Status::NotReady;
    }
  }

  bool OnRawMessage(uint32_t messageId, const void* data, uint64_t size) {
    Connected message;
    if (!ParseConnected(messageId, data, size, &message)) return false;
    HandleConnected(message);
    return true;
  }

  std::unique_ptr<ipc::Server> endpoint_;
  // Empty until the first host connects; being optional, it needs no id value reserved to mean
  // "none".
  std::optional<uint32_t> connectionId_;
};

}  // namespace

IPC::~IPC() = default;

ipc::SendResult IPC::Send(uint32_t serviceId, uint32_t messageId,
                          const google::protobuf::MessageLite& message, uint32_t requestId) {
  return SendMessage(serviceId, messageId, message, requestId);
}

// Never returns null. A connection that fails shows up later, as false from Update() or as a
// NotReady status.
std::unique_ptr<IPC> IPC::CreateClient(const std::string& uri,
                                       const IPCTransformOptions& options) {
  return std::make_unique<IPCClient>(uri, options);
}

// Also never null: a server that could not listen is returned with status StartFailed, so the
// caller has to check status().
std::unique_ptr<IPC> IPC::CreateServer(const std::string& uri,
                                       const IPCTransformOptions& options) {
  return std::make_unique<IPCServer>(uri, options);
}

}  // namespace kova::scene
