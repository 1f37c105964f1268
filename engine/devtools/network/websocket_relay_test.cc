// The WebSocket relay without an engine: what reaches it that no session reported, or that is
// no handshake, never reaches a server, and stopping it ends the connections it holds.

#include "engine/devtools/network/websocket_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace kova::engine {
namespace {

int RelayPort() {
  // The first call also starts the listener. The digits after the last colon are the port: a proxy
  // switch ending in ":4000" gives 4000, and 0 means that no such switch was found.
  for (const std::string& sw : WebSocketRelaySwitches()) {
    const size_t at = sw.rfind(':');
    if (sw.rfind("--proxy-server=", 0) == 0 && at != std::string::npos) return std::stoi(sw.substr(at + 1));
  }
  return 0;
}

UniqueFd Connect(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // A refused connection gives an empty UniqueFd, which tests as false; the last test uses that to
  // see that the listener is gone.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

// True when the peer closed fd within timeout_ms (what it sent before is skipped).
bool ClosedWithin(int fd, int timeout_ms) {
  char buffer[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly end, a negative result an error such as a reset. Both count as closed,
    // since a peer that closes with unread input may reset the connection.
    if (n <= 0) return true;
  }
}

// A server that only counts the connections it gets.
class CountingServer {
 public:
  CountingServer() {
    fd_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_.get(), 8);
    // The zeroed address asked for port 0, so the kernel chose a free one, read back here.
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = accept(fd_.get(), nullptr, nullptr);
        if (client < 0) return;
        ++accepted_;
        close(client);
      }
    });
  }
  ~CountingServer() {
    // Shutting down the listening socket makes the blocked accept fail, which ends the loop;
    // without it the join would wait forever. The descriptor must stay open until the thread has
    // ended, or accept could run on a reused number.
    shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The SOCKS5 exchange of a client asking for 127.0.0.1:port; true when the relay agreed.
bool Socks(int fd, int port) {
  const char greeting[] = {5, 1, 0};
  char reply[10];
  if (send(fd, greeting, 3, 0) != 3 || recv(fd, reply, 2, MSG_WAITALL) != 2 || reply[1] != 0) return false;
  // Version 5, connect, a reserved zero, an IPv4 address, then the port with its high byte first:
  // 8080 is 0x1f90 and goes out as 0x1f, 0x90.
  const char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  return send(fd, request, sizeof request, 0) == sizeof request &&
         recv(fd, reply, 10, MSG_WAITALL) == 10 && reply[1] == 0;
}

TEST(WebSocketRelayTest, WhatNoSessionReportedOrIsNoHandshakeNeverReachesItsServer) {
  CountingServer server;
  const int relay = RelayPort();
  ASSERT_GT(relay, 0);
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"a handshake no session reported",
       "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: bm90IHJlcG9ydGVkIGF0IGFsbA==\r\nSec-WebSocket-Version: 13\r\n\r\n"},
      {"a request that is no handshake", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"a head that never ends", std::string(40000, 'a')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UniqueFd client = Connect(relay);
    ASSERT_TRUE(client);
    ASSERT_TRUE(Socks(client.get(), server.port()));
    // The relay may close while the 40000 bytes are still going out. MSG_NOSIGNAL keeps the
    // resulting SIGPIPE from ending the test process, and the result is ignored because the close
    // is what counts.
    send(client.get(), row.bytes.data(), row.bytes.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(ClosedWithin(client.get(), 15000));
  }
  // Not a SOCKS5 client at all.
  UniqueFd other = Connect(relay);
  ASSERT_TRUE(other);
  send(other.get(), "\x04\x01", 2, MSG_NOSIGNAL);
  EXPECT_TRUE(ClosedWithin(other.get(), 15000));
  // Each row got its SOCKS5 success before its bytes were sent, so that success does not mean the
  // relay has connected to the server.
  EXPECT_EQ(server.accepted(), 0);
  StopWebSocketRelay();
}

TEST(WebSocketRelayTest, StoppingEndsTheConnectionsItHoldsAndAFreshStartServesAgain) {
  const int relay = RelayPort();
  ASSERT_GT(relay, 0);
  CountingServer server;
  // One client waits mid-request, one waits for its report: neither may hold the stop.
  UniqueFd silent = Connect(relay);
  UniqueFd waiting = Connect(relay);
  ASSERT_TRUE(silent && waiting);
  ASSERT_TRUE(Socks(waiting.get(), server.port()));
  const std::string head =
      "GET / HTTP/1.1\r\nSec-WebSocket-Key: d2FpdGluZyBmb3IgaXRzIHJlcG9ydA==\r\n\r\n";
  send(waiting.get(), head.data(), head.size(), MSG_NOSIGNAL);
  StopWebSocketRelay();
  // One second, against 15 in the test above, ties the close to the stop and not to some wait of
  // the relay running out.
  EXPECT_TRUE(ClosedWithin(silent.get(), 1000));
  EXPECT_TRUE(ClosedWithin(waiting.get(), 1000));
  EXPECT_FALSE(Connect(relay)) << "the listener outlived the stop";
  const int again = RelayPort();
  ASSERT_GT(again, 0);
  UniqueFd client = Connect(again);
  ASSERT_TRUE(client);
  // A connect alone can succeed from the listen backlog; a completed exchange shows that the
  // restarted relay answers.
  EXPECT_TRUE(Socks(client.get(), server.port()));
  StopWebSocketRelay();
}

}  // namespace
}  // namespace kova::engine
