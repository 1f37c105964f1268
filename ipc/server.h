#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipc/client.h"
#include "ipc/connection.h"
#include "proto/ipc.pb.h"

namespace kova::ipc {

// Connection flag set when the client presented the server's token in ElevateChannel.
inline constexpr uint32_t kElevatedFlag = 1;

// The accepting end of the IPC library: one record per accepted connection, service 0 answered
// by the server itself, every other frame dispatched to the raw handler or to the handler of
// its (service, message) when the connection holds the handler's required flags. It owns no
// thread and is driven by Poll; every callback, handler and send runs on that thread.
class Server {
 public:
  enum State : uint32_t {
    Connected = 0,     // a connection's transport has just reached Connected
    Disconnected = 1,  // a connection has been dropped
  };

  using StateCallback = std::function<void(State state, uint32_t connectionId)>;
  using Handler = std::function<void(const void* data, uint64_t size, uint32_t connectionId,
                                     const Header& header)>;
  // True means consumed. Sees every connection, whatever its flags.
  using RawHandler =
      std::function<bool(uint32_t serviceId, uint32_t messageId, const void* data,
                         uint64_t size, uint32_t connectionId, const Header& header)>;
  using PayloadTransform =
      std::function<bool(uint32_t connectionId, void* data, uint64_t* size, bool outgoing)>;
  // Fills `key`, which starts empty.
  using KeyGenerator = std::function<void(uint32_t connectionId, std::string& key)>;
  // Stored by SetReservedCallback and never called.
  using ReservedCallback = std::function<void()>;

  // A new server. With a null listener it creates one for `uri` and owns it (HasError is true
  // when that fails); a listener passed in stays the caller's and must outlive the server.
  // A null or empty `elevateToken` makes the server generate a 32-character random token.
  // Owned by the caller.
  static Server* Create(const char* uri, const char* elevateToken, ConnectionListen* listener);

  // Releases every connection to the listener without callbacks.
  virtual ~Server() = default;

  virtual bool HasError() = 0;
  // Accepts at most one connection per pass and works on every connection until it is idle;
  // repeats passes while they do work, then waits on the sockets for up to `timeoutMs` when
  // every transport has a socket. A non-zero `budgetMs` bounds the time spent in passes.
  virtual void Poll(uint32_t timeoutMs, uint32_t budgetMs) = 0;
  virtual void SetStateCallback(const StateCallback& callback) = 0;
  virtual uint32_t GetConnectionCount() = 0;
  // Clears `out` and appends the ids in accept order.
  virtual void GetConnectionIds(std::vector<uint32_t>& out) = 0;

  virtual SendResult SendWithHeader(uint32_t connectionId, Header& header, const void* data,
                                    uint64_t size) = 0;
  virtual SendResult Send(uint32_t connectionId, uint32_t serviceId, uint32_t messageId,
                          const void* data, uint64_t size, uint32_t requestId) = 0;
  virtual SendResult SendMessageWithHeader(uint32_t connectionId, Header& header,
                                           const google::protobuf::MessageLite& message) = 0;
  virtual SendResult SendMessage(uint32_t connectionId, uint32_t serviceId, uint32_t messageId,
                                 const google::protobuf::MessageLite& message,
                                 uint32_t requestId) = 0;

  // False, and no change, when the pair is taken.
  virtual bool RegisterHandler(uint32_t serviceId, uint32_t messageId, const Handler& handler,
                               uint32_t requiredFlags) = 0;
  virtual void UnregisterHandler(uint32_t serviceId, uint32_t messageId) = 0;
  virtual void SetRawHandler(const RawHandler& rawHandler) = 0;
  virtual void SetCrypto(const PayloadTransform& transform, const KeyGenerator& keyGenerator,
                         uint64_t extraBufferSize) = 0;

  // Flags of a connection; 0, no change and false for an id without a record.
  virtual uint32_t GetFlags(uint32_t connectionId) = 0;
  virtual void AddFlags(uint32_t connectionId, uint32_t flags) = 0;
  virtual bool HasFlags(uint32_t connectionId, uint32_t flags) = 0;
  // The elevation token (empty only when the listener could not be created). Valid while the
  // server lives.
  virtual const char* GetElevateToken() = 0;
  virtual void SetReservedCallback(const ReservedCallback& callback) = 0;
};

}  // namespace kova::ipc
