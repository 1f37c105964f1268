/*
 * Accepts loopback connections on a background thread and gives each one a conversation thread:
 * optional TLS handshake, HTTP upgrade, then a loop that reads one frame at a time. Start binds a
 * port the kernel picks, so port() has a value only after it returned true. The conversation
 * threads append to the shared record under mutex_, and the getters copy it out under the same
 * lock. The destructor ends the threads by shutting their sockets down, so it does not wait for
 * clients to leave.
 */
#pragma once

// A loopback WebSocket server for the request tests: plain (ws) or TLS (wss) on 127.0.0.1.
// It records every handshake head it receives and every text message, answers each handshake
// with 101 and a Set-Cookie, and echoes each text message back with "echo:" before it. One
// thread per connection; the record is guarded by a mutex, so a test may read it while the
// server runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kova::test_support {

class WebSocketServer {
 public:
  // Plain when cert is null; TLS with this certificate and key otherwise.
  explicit WebSocketServer(X509* cert = nullptr, EVP_PKEY* key = nullptr) {
    // A null tls_ is what later makes Serve speak plain TCP. The caller keeps its own references
    // to cert and key; the context takes others and drops them in the destructor.
    if (cert == nullptr) return;
    tls_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_, cert);
    SSL_CTX_use_PrivateKey(tls_, key);
  }
  ~WebSocketServer() {
    // The flag goes up first, then shutdown wakes the blocked accept4. Once the acceptor is
    // joined, fds_ and threads_ grow no more and can be walked.
    stopping_ = true;
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      // shutdown makes a blocked read return, while the serving thread remains the one that closes
      // the descriptor.
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock: a finishing Serve needs mutex_ to remove its descriptor, so holding
    // it here would deadlock.
    for (std::thread& t : threads_) t.join();
    if (listener_ >= 0) close(listener_);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Call it once, since assigning over a running std::thread terminates the process. On failure
  // the socket stays in listener_ for the destructor to close.
  bool Start() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is 0, so bind takes a free one and getsockname writes the chosen
    // number back.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }
  int port() const { return port_; }

  // Every handshake head received (any connection that got that far), and every text message.
  std::vector<std::string> handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Connections accepted (TLS ones before their handshake).
  int connections() const { return connections_; }

  // The value of header `name` (any case) in a handshake head; empty when absent.
  static std::string Header(const std::string& head, const std::string& name) {
    // Starting at the first line end skips the request line. The colon must sit exactly at
    // name.size(): for "Sec-WebSocket-Key" only lines with their first colon at index 17 are
    // compared letter by letter.
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const size_t start = at + 2, end = head.find("\r\n", start);
      const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size()) {
        bool same = true;
        for (size_t i = 0; i < colon; ++i) {
          same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                             std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = end;
    }
    return std::string();
  }

 private:
  // One interface for both transports; ssl is null on a plain connection. It owns neither member,
  // Serve releases them.
  struct Stream {
    int fd;
    SSL* ssl;
    int Read(void* out, int size) { return ssl ? SSL_read(ssl, out, size) : static_cast<int>(recv(fd, out, size, 0)); }
    // A partial write counts as failure. On a plain socket MSG_NOSIGNAL turns a write to a
    // vanished peer into an error instead of a SIGPIPE.
    bool Write(const std::string& data) {
      return ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size())
                 : send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // One read may deliver less than asked, hence the loop. False means the peer closed or an
    // error came first.
    bool ReadExactly(void* out, size_t size) {
      auto* bytes = static_cast<uint8_t*>(out);
      while (size > 0) {
        const int n = Read(bytes, static_cast<int>(size));
        if (n <= 0) return false;
        bytes += n, size -= static_cast<size_t>(n);
      }
      return true;
    }
  };

  void Accept() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) close(fd);
        return;
      }
      ++connections_;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      // A client that breaks off the TLS handshake ends here: it is counted in connections() but
      // leaves no handshake head.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        std::lock_guard lock(mutex_);
        std::erase(fds_, fd);
        close(fd);
        return;
      }
    }
    Stream stream{fd, ssl};
    Converse(stream);
    // SSL_free leaves the socket open. Erasing and closing under one lock keeps the destructor
    // from shutting down a descriptor number the system has reused.
    if (ssl != nullptr) SSL_free(ssl);
    std::lock_guard lock(mutex_);
    std::erase(fds_, fd);
    close(fd);
  }

  void Converse(Stream& stream) {
    std::string head;
    char c;
    // Read byte by byte so that nothing after the blank line is consumed; the frame loop must find
    // its first byte still in the stream.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (stream.Read(&c, 1) != 1) return;
      head += c;
    }
    {
      std::lock_guard lock(mutex_);
      handshakes_.push_back(head);
    }
    const std::string key = Header(head, "Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // The 20 digest bytes become 28 Base64 characters and a terminating zero.
    unsigned char accept[64];
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    if (!stream.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(accept)) +
                      "\r\nSet-Cookie: wsset=1; Path=/\r\n\r\n")) {
      return;
    }
    for (;;) {
      uint8_t frame[2];
      if (!stream.ReadExactly(frame, 2)) return;
      const int opcode = frame[0] & 0x0f;
      uint64_t length = frame[1] & 0x7f;
      // 126 announces a 16-bit big-endian length: bytes 0x01 0x2c mean 300.
      if (length == 126) {
        uint8_t more[2];
        if (!stream.ReadExactly(more, 2)) return;
        length = (more[0] << 8) | more[1];
      } else if (length == 127) {
        return;  // no test sends that much
      }
      // An unmasked frame keeps the zero mask, which makes the XOR below change nothing.
      uint8_t mask[4] = {0, 0, 0, 0};
      if ((frame[1] & 0x80) && !stream.ReadExactly(mask, 4)) return;
      std::string payload(length, '\0');
      if (length > 0 && !stream.ReadExactly(payload.data(), length)) return;
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      // Tested after the payload was read, so a skipped frame such as a ping leaves the stream at
      // the start of the next one.
      if (opcode == 8) return;
      if (opcode != 1) continue;
      {
        std::lock_guard lock(mutex_);
        messages_.push_back(payload);
      }
      const std::string echo = "echo:" + payload;
      // The reply uses only the 7-bit length. A text of 120 bytes gives a 125-byte echo; one of
      // 121 is recorded, but the connection ends without an echo.
      if (echo.size() >= 126) return;
      if (!stream.Write(std::string{static_cast<char>(0x81), static_cast<char>(echo.size())} + echo)) return;
    }
  }

  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> fds_;            // guarded by mutex_
  std::list<std::thread> threads_;  // guarded by mutex_ (joined in the destructor)
  std::vector<std::string> handshakes_, messages_;  // guarded by mutex_
};

}  // namespace kova::test_support
