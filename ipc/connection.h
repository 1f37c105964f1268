#pragma once

#include <cstdint>

namespace kova::ipc {

// State of one transport connection.
enum ConnectionState : uint32_t {
  kConnectionError = 0,
  kConnectionIdle = 1,  // created, never connected
  kConnectionConnecting = 2,
  kConnectionConnected = 3,
  kConnectionDisconnecting = 4,
  kConnectionDisconnected = 5,
};

// One end of a byte stream. No call blocks on the peer: operations start or continue work and
// return at once; `Update` advances a pending connect and pending writes and must be called on
// every processing pass. One thread drives a connection; nothing is locked.
class Connection {
 public:
  // "pipe://NAME" gives a Unix-socket client for R/pipe/NAME, "tcp://A.B.C.D:PORT" a TCP
  // client; anything else, or an address that does not parse, null. The connection is Idle;
  // the caller then calls Connect with the same address. Owned by the caller.
  static Connection* Create(const char* uri);

  virtual ~Connection() = default;

  // Starts connecting. False when the address is bad, the connection is already connecting or
  // connected, or the transport refuses at once (the reason is logged or kept as status text).
  virtual bool Connect(const char* uri) = 0;
  virtual void Disconnect() = 0;
  virtual ConnectionState GetState() = 0;
  // Advances a pending connect and flushes queued bytes.
  virtual void Update() = 0;
  // Non-zero when all `size` bytes were written or queued (the caller's buffer is free on
  // return); 0 on failure, and then nothing of these bytes is sent.
  virtual uint32_t Send(const void* data, uint64_t size) = 0;
  // Bytes delivered into `buffer` (at most `size`); 0 when none are there.
  virtual uint32_t Receive(void* buffer, uint64_t size) = 0;
  // The descriptor to wait on for `index` 0. False when the transport has none to offer (the
  // pipe transport), so that the endpoints never wait on it.
  virtual bool GetSocket(int /*index*/, int* /*out*/) { return false; }
};

// The accepting side of a server.
class ConnectionListen {
 public:
  // "pipe://NAME" listens on R/pipe/NAME; "tcp://HOST:PORT" listens on 127.0.0.1 at PORT (0
  // picks a free port). Null for any other scheme. Owned by the caller.
  static ConnectionListen* Create(const char* uri);

  virtual ~ConnectionListen() = default;

  virtual bool HasError() = 0;
  // A newly accepted peer (owned by the listener until Release) or null; never waits.
  virtual Connection* Accept() = 0;
  // Gives back a connection obtained from Accept; the listener destroys it.
  virtual void Release(Connection* connection) = 0;
  virtual bool GetSocket(int /*index*/, int* /*out*/) { return false; }
};

}  // namespace kova::ipc
