#pragma once

// The "tcp" transport: IPv4 stream sockets, non-blocking, with TCP_NODELAY. Hosts are dotted
// IPv4 addresses (no name resolution). The listener of ConnectionListen::Create binds
// 127.0.0.1 only. These classes log nothing: their texts become the connection's status text
// and failures show in the state.

#include <netinet/in.h>

#include <string>

#include "base/unique_fd.h"
#include "ipc/connection.h"
#include "ipc/frame.h"
#include "ipc/send_queue.h"

namespace kova::ipc {

class TCPConnectionImpl : public Connection {
 public:
  TCPConnectionImpl() = default;
  // Wraps an accepted socket: non-blocking, state Connecting until the first Update.
  explicit TCPConnectionImpl(UniqueFd acceptedFd);
  ~TCPConnectionImpl() override;

  bool Connect(const char* uri) override;
  void Disconnect() override;
  ConnectionState GetState() override { return state_; }
  void Update() override;
  uint32_t Send(const void* data, uint64_t size) override;
  uint32_t Receive(void* buffer, uint64_t size) override;
  bool GetSocket(int index, int* out) override;

  const std::string& StatusText() const { return status_; }

 private:
  void CloseSocket();

  ConnectionState state_ = kConnectionIdle;
  UniqueFd fd_;
  std::string host_;
  sockaddr_in address_{};
  uint32_t port_ = 0;
  std::string status_;
  // What the socket did not take at once; flushed by Update (frames are never cut short).
  SendQueue queue_;
};

class TCPListenImpl : public ConnectionListen {
 public:
  // Listens at the address's port on `bindAddress` (any address when null), backlog 8.
  TCPListenImpl(const char* uri, const char* bindAddress);
  ~TCPListenImpl() override;

  bool HasError() override { return !fd_.valid(); }
  Connection* Accept() override;
  void Release(Connection* connection) override;
  bool GetSocket(int index, int* out) override;

 private:
  Uri uri_;
  UniqueFd fd_;
};

// True for a dotted IPv4 address in 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& host);

}  // namespace kova::ipc
