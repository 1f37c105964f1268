#pragma once

// Test and fuzzing support: a Connection whose peer is the test itself, and a listener that
// hands out such connections. Header-only; not part of the library.

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ipc/connection.h"

namespace kova::ipc {

class ScriptedConnection : public Connection {
 public:
  // Bytes the next Receive calls deliver, at most `chunk` per call (0: as much as asked).
  std::string incoming;
  uint64_t chunk = 0;
  // Everything Send accepted, in order.
  std::string sent;
  ConnectionState state = kConnectionConnecting;
  bool refuseSends = false;
  // Keeps Update from completing the connect.
  bool holdConnecting = false;
  // Connect answers true (and the state becomes Connecting) unless the connection is already
  // connecting or connected, as the real client transports do; false: Connect always refuses,
  // as the server end does.
  bool acceptsConnect = false;
  // The address of every Connect call, in order.
  std::vector<std::string> connectAddresses;

  bool Connect(const char* uri) override {
    connectAddresses.emplace_back(uri ? uri : "");
    if (!acceptsConnect || state == kConnectionConnecting || state == kConnectionConnected) {
      return false;
    }
    state = kConnectionConnecting;
    return true;
  }
  void Disconnect() override { state = kConnectionDisconnected; }
  ConnectionState GetState() override { return state; }
  void Update() override {
    if (state == kConnectionConnecting && !holdConnecting) state = kConnectionConnected;
  }
  uint32_t Send(const void* data, uint64_t size) override {
    if (state != kConnectionConnected || refuseSends) return 0;
    sent.append(static_cast<const char*>(data), size);
    return static_cast<uint32_t>(size);
  }
  uint32_t Receive(void* buffer, uint64_t size) override {
    if (state != kConnectionConnected) return 0;
    uint64_t n = std::min<uint64_t>(size, incoming.size());
    if (chunk) n = std::min(n, chunk);
    memcpy(buffer, incoming.data(), n);
    incoming.erase(0, n);
    return static_cast<uint32_t>(n);
  }
};

// Hands out the connections queued in `pending`, one per Accept. Released connections are
// counted and destroyed.
class ScriptedListen : public ConnectionListen {
 public:
  std::deque<ScriptedConnection*> pending;
  int released = 0;

  ~ScriptedListen() override {
    for (ScriptedConnection* connection : pending) delete connection;
  }
  bool HasError() override { return false; }
  Connection* Accept() override {
    if (pending.empty()) return nullptr;
    ScriptedConnection* connection = pending.front();
    pending.pop_front();
    return connection;
  }
  void Release(Connection* connection) override {
    ++released;
    delete connection;
  }
};

}  // namespace kova::ipc
