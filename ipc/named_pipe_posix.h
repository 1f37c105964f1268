#pragma once

// The "pipe" transport: non-blocking Unix domain stream sockets at R/pipe/NAME (see
// ipc/runtime_directory.h). No call blocks on the peer. Both ends accept only a peer that runs
// as our own effective uid (SO_PEERCRED). GetSocket answers false, so the endpoints never wait
// on these connections and drive them with zero-time-out polls.

#include <string>

#include "base/unique_fd.h"
#include "ipc/connection.h"
#include "ipc/frame.h"
#include "ipc/send_queue.h"

namespace kova::ipc {

class NamedPipeConnection : public Connection {
 public:
  ConnectionState GetState() override { return state_; }
  // The last recorded error text, empty when none.
  const std::string& LastError() const { return lastError_; }

 protected:
  // State Error; keeps the text (with " - " and the description of a non-zero code) and logs
  // it at level 4.
  void RecordError(const std::string& text, int code);

  ConnectionState state_ = kConnectionIdle;
  std::string lastError_;
};

// Reads, writes and the send queue of both ends. Send copies what the socket does not take at
// once into the queue, and Update flushes it in order.
class NamedPipeConnectionCommon : public NamedPipeConnection {
 public:
  ~NamedPipeConnectionCommon() override;
  void Update() override;
  uint32_t Send(const void* data, uint64_t size) override;
  uint32_t Receive(void* buffer, uint64_t size) override;

 protected:
  // Finishes a pending connect; the two ends differ in what they check.
  virtual void ContinueConnect() = 0;
  void ReleaseSocket();

  UniqueFd fd_;
  SendQueue queue_;
};

// The end that connects to a listening name.
class NamedPipeConnectionClient : public NamedPipeConnectionCommon {
 public:
  ~NamedPipeConnectionClient() override;
  bool Connect(const char* uri) override;
  void Disconnect() override;

 private:
  void ContinueConnect() override;
};

// The end that wraps one accepted socket; starts Connecting, its first Update makes it
// Connected. Disconnect shuts the socket down; the descriptor is closed when the listener
// releases the connection.
class NamedPipeConnectionServer : public NamedPipeConnectionCommon {
 public:
  explicit NamedPipeConnectionServer(UniqueFd fd);
  bool Connect(const char* uri) override;
  void Disconnect() override;

 private:
  void ContinueConnect() override;
};

class NamedPipeListen : public ConnectionListen {};

// Listens at R/pipe/NAME. A stale socket file of ours that nobody listens on is replaced; a
// live one is left to its owner and this listener reports an error. The socket file is removed
// by the destructor.
class NamedPipeListenPosix : public NamedPipeListen {
 public:
  NamedPipeListenPosix(const char* uri, uint32_t instanceCount);
  ~NamedPipeListenPosix() override;

  bool HasError() override { return errorCode_ != 0; }
  Connection* Accept() override;
  void Release(Connection* connection) override;

 private:
  bool CreateInstance();

  uint32_t errorCode_ = 0;
  Uri uri_;
  uint32_t instanceCount_ = 0;
  UniqueFd fd_;
  std::string path_;
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
};

}  // namespace kova::ipc
