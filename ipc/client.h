#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ipc/connection.h"
#include "proto/ipc.pb.h"

namespace google::protobuf {
class MessageLite;
}

namespace kova::ipc {

struct ServerEntry;

// Answer of Client::Connect and Client::ConnectToEntry.
enum ConnectResult : uint32_t {
  kConnectOk = 0,
  kConnectInvalidUri = 1,     // also a null registry entry, or a TCP entry off loopback
  kConnectNoTransport = 2,    // no transport for the scheme
  kConnectConnectFailed = 3,  // Connection::Connect answered false
};

// Answer of Client::Poll.
enum PollResult : uint32_t {
  kPollOk = 0,
  kPollNotConnected = 1,   // lost, failed, or connect retries exhausted
  kPollProtocolError = 2,  // bad header or version, or the key request could not be sent
};

// Answer of every send operation of the client and of the server.
enum SendResult : uint32_t {
  kSendOk = 0,
  kSendNotConnected = 1,      // no transport; for the server, a connection not yet connected
  kSendInvalidData = 2,       // null data, or the header did not serialise
  kSendUnknownConnection = 3, // server only: no connection with that id
  kSendTransportError = 4,    // Connection::Send answered 0
};

// The connecting end of an IPC channel. It owns no thread: the owner drives it with Poll,
// typically Poll(0, 0) once per pass of its main loop. Every operation, callback and handler
// runs on the thread that calls Poll; callbacks and handlers may send.
class Client {
 public:
  enum State : uint32_t {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
    ConnectionLost = 3,
    Failed = 4,
  };

  using StateCallback = std::function<void(State)>;
  using Handler = std::function<void(const void* data, uint64_t size, const Header& header)>;
  // True means consumed.
  using RawHandler = std::function<bool(uint32_t serviceId, uint32_t messageId, const void* data,
                                        uint64_t size, const Header& header)>;
  // Works in place on a buffer with room for the payload plus the extra buffer size and may
  // change `*size`. A false answer on receipt drops the message.
  using PayloadTransform = std::function<bool(void* data, uint64_t* size, bool outgoing)>;
  using KeyCallback = std::function<void(const std::string& key)>;

  // A new client in state Disconnected. With a null transport the client creates its own from
  // the address on the first Connect and owns it; a transport given here stays the caller's,
  // must outlive the client, and is never destroyed by it. The client is owned by the caller.
  static Client* Create(Connection* transport);

  // Runs Disconnect, then frees what the client owns.
  virtual ~Client() = default;

  // Parses `uri`, creates a transport when needed and starts connecting; once the transport has
  // taken the call, replaces the address, the state callback and (when `elevateToken` is not
  // null) the stored elevation token, and starts a new stream. A Connect that fails changes
  // nothing else: a connection in progress goes on as it was.
  virtual ConnectResult Connect(const char* uri, const StateCallback& stateCallback,
                                const char* elevateToken) = 0;
  // Connect to the entry's name with its string attribute "ElevateToken" as token (the empty
  // token without one). A TCP entry is joined only on a 127.0.0.0/8 host.
  virtual ConnectResult ConnectToEntry(const ServerEntry* entry,
                                       const StateCallback& stateCallback) = 0;
  // Runs processing passes until one is idle, then waits on the transport's socket for up to
  // `timeoutMs` when it has one. A non-zero `budgetMs` bounds the time spent in passes.
  virtual PollResult Poll(uint32_t timeoutMs, uint32_t budgetMs) = 0;
  virtual State GetState() = 0;
  // Disconnects the transport, tells the state callback Disconnected, destroys an owned
  // transport; state Disconnected.
  virtual void Disconnect() = 0;

  // Send operations do not consult the client state: a send while connecting reaches the
  // transport, which refuses it.
  virtual SendResult SendWithHeader(Header& header, const void* data, uint64_t size) = 0;
  virtual SendResult Send(uint32_t serviceId, uint32_t messageId, const void* data,
                          uint64_t size, uint32_t requestId) = 0;
  virtual SendResult SendMessageWithHeader(Header& header,
                                           const google::protobuf::MessageLite& message) = 0;
  virtual SendResult SendMessage(uint32_t serviceId, uint32_t messageId,
                                 const google::protobuf::MessageLite& message,
                                 uint32_t requestId) = 0;

  // False, and no change, when the pair already has a handler.
  virtual bool RegisterHandler(uint32_t serviceId, uint32_t messageId,
                               const Handler& handler) = 0;
  virtual void UnregisterHandler(uint32_t serviceId, uint32_t messageId) = 0;
  virtual void SetRawHandler(const RawHandler& rawHandler) = 0;
  // The key exchange is used only when both the transform and the key callback are set. Every
  // CryptoKey that arrives while a transform is set completes the connection: its key (when it
  // carries one) goes to the key callback, ElevateChannel is sent when a token is stored, and
  // the state callback hears Connected, again for each later key.
  virtual void SetCrypto(const PayloadTransform& transform, const KeyCallback& keyCallback,
                         uint64_t extraBufferSize) = 0;
};

}  // namespace kova::ipc
