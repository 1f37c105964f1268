#pragma once

// The one IPC endpoint through which a scene source talks to its host, and the three-step
// Connected handshake (Hello from the client side, Welcome from the server side, Ready from the
// client side) that tells when the host is ready.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ipc/client.h"
#include "ipc/server.h"

namespace google::protobuf {
class MessageLite;
}

namespace kova::scene {

class Connected;

// Optional payload protection handed to every endpoint the source creates. It takes effect only
// when both functions are set; the browser process passes it empty.
struct IPCTransformOptions {
  // Transforms a payload in place; may change *size (within extraBufferSize of room).
  std::function<bool(void* data, uint64_t* size, bool outgoing)> transform;
  // The key of the key exchange: a client is handed the server's key; a server fills it.
  std::function<void(std::string& key)> keyFunction;
  uint64_t extraBufferSize = 0;
};

// A client or server endpoint with the handshake on top. No thread and no lock: creation,
// Update (with every callback and handler it runs) and every send happen on the thread that
// pumps the source.
class IPC {
 public:
  enum class Status : uint32_t {
    Ready = 0,        // the handshake completed
    NotReady = 1,     // initial; also after a loss, a failure or a failed send
    StartFailed = 2,  // a server whose listener could not be created
  };

  // A client that connects to `uri` at once (a connection that cannot be made shows at the
  // next Update).
  static std::unique_ptr<IPC> CreateClient(const std::string& uri,
                                           const IPCTransformOptions& options);
  // A server listening at `uri`; status StartFailed when it cannot listen.
  static std::unique_ptr<IPC> CreateServer(const std::string& uri,
                                           const IPCTransformOptions& options);

  // Destroys the endpoint, closing its connections and listener; nothing is sent.
  virtual ~IPC();

  // Pumps the endpoint once without waiting; false when it is no longer usable.
  virtual bool Update() = 0;
  // The entry of every sender: forwards to SendMessage.
  virtual ipc::SendResult Send(uint32_t serviceId, uint32_t messageId,
                               const google::protobuf::MessageLite& message, uint32_t requestId);
  // One handshake step for a received Connected; may change `message` and send it back, so
  // that `extra` and fields this side does not know travel back unchanged.
  virtual void HandleConnected(Connected& message) = 0;
  // Sends one frame; any answer but Ok makes the status NotReady. The answer is returned.
  virtual ipc::SendResult SendMessage(uint32_t serviceId, uint32_t messageId,
                                      const google::protobuf::MessageLite& message,
                                      uint32_t requestId) = 0;

  Status status() const { return status_; }
  bool isServer() const { return isServer_; }
  // The wrapped endpoint of the matching kind (the other answers null). Owned by this object.
  virtual ipc::Client* client() { return nullptr; }
  virtual ipc::Server* server() { return nullptr; }

 protected:
  IPC() = default;
  IPC(const IPC&) = delete;
  IPC& operator=(const IPC&) = delete;

  Status status_ = Status::NotReady;
  bool isServer_ = false;
};

}  // namespace kova::scene
