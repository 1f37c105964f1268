#pragma once

// The loopback test server of the tests: HTTP or HTTPS on 127.0.0.1, serving the pages and
// handlers it is given. In its recording mode (the default) it records every request it answers
// (path and headers), so a request test can tell what a browser sent; a server of plain pages
// turns that off. Handlers run on the server's own threads; the record is guarded by a mutex,
// so a test may read it while the server runs.

#include <httplib.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace kova::test_support {

// One request as the server saw it: header names lower-cased; the values of a repeated header
// joined by "; " for cookie and by "," for every other header.
struct SeenRequest {
  std::string path;
  std::map<std::string, std::string> headers;

  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // HTTP.
  RecordingServer() : server_(std::make_unique<httplib::Server>()) {}
  // HTTPS with this certificate and key (copied by the server); HTTP when `cert` is null.
  RecordingServer(X509* cert, EVP_PKEY* key) {
    if (cert == nullptr) {
      server_ = std::make_unique<httplib::Server>();
      return;
    }
    auto server = std::make_unique<httplib::SSLServer>(cert, key);
    ssl_ = server.get();
    server_ = std::move(server);
  }
  ~RecordingServer() { Stop(); }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  // Serves GET `path` with `handler`, recording each request first. Before or after Start.
  void On(const std::string& path, Handler handler) {
    server_->Get(path, [this, handler](const httplib::Request& request, httplib::Response& r) {
      Record(request);
      handler(request, r);
    });
  }
  // Serves `html` as text/html at `path`.
  void Page(const std::string& path, const std::string& html) {
    On(path,
       [html](const httplib::Request&, httplib::Response& r) { r.set_content(html, "text/html"); });
  }
  // Serves `html` as "text/html; charset=utf-8" that no cache keeps, at `path`.
  void FreshPage(const std::string& path, const std::string& html) {
    On(path, [html](const httplib::Request&, httplib::Response& r) {
      r.set_header("Cache-Control", "no-store");
      r.set_content(html, "text/html; charset=utf-8");
    });
  }

  // Recording on (the default) or off; off, seen() stays empty. Before Start.
  void SetRecording(bool on) { recording_ = on; }

  // Every connection answers one request and closes, so each request opens a connection of its
  // own. Before Start.
  void SetOneRequestPerConnection() { server_->set_keep_alive_max_count(1); }

  // Listens on 127.0.0.1 at `port` (0: a port the system picks) and answers on its own thread;
  // false when it could not listen or was not running within 5 s.
  bool Start(int port = 0) {
    port_ = port != 0 ? (server_->bind_to_port("127.0.0.1", port) ? port : 0)
                      : server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      port_ = 0;
      return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const uint64_t deadline = GetMonotonicTimeNs() + 5'000'000'000ull;
    while (!server_->is_running() && GetMonotonicTimeNs() < deadline) SleepMs(1);
    return server_->is_running();
  }
  // Stops answering and waits for the server's threads. A subclass whose handlers use its own
  // members calls it in its destructor, before those members go.
  void Stop() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // The port it listens on; 0 before Start and when it could not listen.
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https for an HTTPS server).
  std::string Url(const std::string& path) const {
    return std::string(ssl_ != nullptr ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(port_) + path;
  }
  // The TLS context of an HTTPS server (null for HTTP), for handshake rules of a test's own.
  SSL_CTX* ssl_context() const { return ssl_ != nullptr ? ssl_->ssl_context() : nullptr; }

  // The requests so far, in the order they were answered.
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool Saw(const std::string& path) { return Find(path).has_value(); }
  // The first request for `path`.
  std::optional<SeenRequest> Find(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const SeenRequest& s : seen_) {
      if (s.path == path) return s;
    }
    return std::nullopt;
  }

 private:
  void Record(const httplib::Request& request) {
    if (!recording_) return;
    SeenRequest s;
    s.path = request.path;
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string& slot = s.headers[lower];
      if (!slot.empty()) slot += lower == "cookie" ? "; " : ",";
      slot += value;
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }

  std::unique_ptr<httplib::Server> server_;
  httplib::SSLServer* ssl_ = nullptr;  // server_ when it is an HTTPS server
  std::thread thread_;
  int port_ = 0;
  bool recording_ = true;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;  // guarded by mutex_
};

}  // namespace kova::test_support
