#include "engine/devtools/network/websocket_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "engine/cef_logging.h"
#include "engine/cef_url.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/network/certificate_gate.h"
#include "engine/devtools/network/network_cookies.h"
#include "engine/devtools/network/tcp_connect.h"

namespace kova::engine {
namespace {

constexpr int kStepTimeoutMs = 10000;      // each read of a SOCKS request or a head
constexpr int kReportWaitMs = 5000;        // for the session's report of a handshake key
constexpr int kJudgeTimeoutMs = 35000;     // for the session's verdict (handlers included)
constexpr size_t kMaxHead = 32 * 1024;     // a handshake request or answer head
constexpr size_t kMaxConnections = 128;    // relayed at once; more are refused
constexpr size_t kMaxReports = 1024;       // handshake reports not yet claimed
constexpr uint64_t kReportLifetimeNs = 30ull * 1000000000ull;

// Set while the relay stops: every wait of a relayed connection ends.
std::atomic<bool> g_stopping{false};

// Waits on condition until ready or timeout_ms or the relay stops; true when ready.
template <typename Ready>
bool WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int timeout_ms,
               Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ready()) {
    if (g_stopping || std::chrono::steady_clock::now() >= deadline) return false;
    // The wait is cut into 50 ms slices because setting g_stopping notifies no condition; a stop
    // is seen after about that time. The lock is released while waiting and held again whenever
    // ready runs.
    condition.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

// Runs ask(reply) on the session's IO thread and waits for its reply (once, from any thread) at
// most kJudgeTimeoutMs or until the relay stops. Nothing when it could not be posted or no reply
// came in time; a late or second reply is dropped.
template <typename T, typename Ask>
std::optional<T> AskOnIo(const std::shared_ptr<TargetSession>& session, Ask ask) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    bool settled = false;  // answered, or given up
    std::optional<T> value;
  };
  // Shared by the waiting thread and the reply, so a reply that comes after the time-out still
  // finds live memory. Giving up sets settled under the same mutex, which tells the late reply to
  // drop its value.
  auto answer = std::make_shared<Answer>();
  std::function<void(T)> reply = [answer](T value) {
    std::lock_guard lock(answer->mutex);
    if (answer->settled) return;
    answer->settled = true;
    answer->value = std::move(value);
    answer->done.notify_all();
  };
  if (!session->Post(TID_IO, [ask = std::move(ask), reply]() mutable { ask(reply); })) {
    return std::nullopt;
  }
  std::unique_lock lock(answer->mutex);
  if (!WaitUntil(answer->done, lock, kJudgeTimeoutMs, [&] { return answer->settled; })) {
    answer->settled = true;
    return std::nullopt;
  }
  return std::move(answer->value);
}

void Refuse(const std::string& why) {
  cef_log(__FILE__, __LINE__, CEF_LOG_WARNING, ("a WebSocket handshake was refused: " + why).c_str());
}

// What a session reported about one handshake it is about to send.
struct Report {
  // Weak, so that a waiting report does not keep a closed session or its judge alive. Whoever
  // claims a judged report must lock both and refuse the handshake when either is gone.
  std::weak_ptr<TargetSession> session;
  std::weak_ptr<WebSocketJudge> judge;
  bool judged = false;  // the session has request control
  uint64_t at_ns = 0;
  std::string url;  // of a wss WebSocket
};

// "host:port" of a ws or wss URL as a SOCKS request names it; empty when url has no host.
std::string HostPort(const std::string& url) {
  CefURLParts parts;
  if (!CefParseURL(CefString(url), parts) || parts.host.empty()) return std::string();
  const std::string port = parts.port.ToString();
  return parts.host.ToString() + ":" + (port.empty() ? (url.rfind("wss:", 0) == 0 ? "443" : "80") : port);
}

// Hands reports from the sessions' event handlers to the relay's connection threads. Either side
// may come first: the adders wake the takers, and the takers wait a while for a report that is not
// there yet.
class Reports {
 public:
  // Drops the reports older than their lifetime.
  template <typename Map>
  static void Prune(Map& reports) {
    const uint64_t now = kova::GetMonotonicTimeNs();
    for (auto it = reports.begin(); it != reports.end();) {
      it = now - it->second.at_ns > kReportLifetimeNs ? reports.erase(it) : std::next(it);
    }
  }
  void Add(const std::string& key, Report report) {
    std::lock_guard lock(mutex_);
    Prune(by_key_);
    if (by_key_.size() >= kMaxReports) return;  // never claimed: the handshake is refused
    // A key reported twice (by two sessions) names no one session: it is judged by neither.
    auto [it, added] = by_key_.emplace(key, std::move(report));
    // Serve refuses a judged report that has no judge, which is how a key seen twice ends.
    if (!added) it->second.judged = true, it->second.judge.reset();
    changed_.notify_all();
  }
  // A wss WebSocket a session is about to open, by the "host:port" it connects to.
  void AddCreated(const std::string& host_port, Report report) {
    std::lock_guard lock(mutex_);
    Prune(created_);
    if (created_.size() >= kMaxReports) return;  // never claimed: the handshake is refused
    created_.emplace(host_port, std::move(report));
    changed_.notify_all();
  }
  // The wss reports for host_port once there is one (up to wait_ms): the oldest is claimed,
  // copies of the others stay for their own connections. Empty when none came.
  std::vector<Report> TakeCreated(const std::string& host_port, int wait_ms) {
    std::unique_lock lock(mutex_);
    std::vector<Report> found;
    WaitUntil(changed_, lock, wait_ms, [&] {
      // Which report belongs to this connection cannot be told, so all are returned, but only from
      // is erased; it is the oldest, as a multimap keeps equal keys in the order they were added.
      // With two reports for "h:443" the first connection gets both and the second gets the one
      // left.
      auto [from, to] = created_.equal_range(host_port);
      if (from == to) return false;
      for (auto it = from; it != to; ++it) found.push_back(it->second);
      created_.erase(from);
      return true;
    });
    return found;
  }
  std::optional<Report> Take(const std::string& key, int wait_ms) {
    std::unique_lock lock(mutex_);
    std::optional<Report> found;
    // A key is claimed once: the entry is erased under the lock, so a second connection with the
    // same key waits and finds nothing.
    WaitUntil(changed_, lock, wait_ms, [&] {
      auto it = by_key_.find(key);
      if (it == by_key_.end()) return false;
      found = it->second;
      by_key_.erase(it);
      return true;
    });
    return found;
  }
  // The count lets Serve pass wss connections without waiting for a report while no session has a
  // judge.
  void CountJudged(int delta) {
    std::lock_guard lock(mutex_);
    judged_sessions_ += delta;
  }
  bool AnyJudged() {
    std::lock_guard lock(mutex_);
    return judged_sessions_ > 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Report> by_key_;  // guarded by mutex_
  std::multimap<std::string, Report> created_;  // guarded by mutex_; oldest first per key
  int judged_sessions_ = 0;               // guarded by mutex_
};

// Both live as long as the process (a relayed connection's thread may still use them at exit).
Reports& TheReports() {
  static Reports* reports = new Reports();
  return *reports;
}

// ---- Blocking socket steps with time-outs ------------------------------------------------------

bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // A hang-up or error counts as ready, so that the recv or send that follows reports it and the
    // caller does not wait out its time. A negative timeout_ms waits without end, as Accept does.
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR));
  }
}

// The time-out applies to each wait, not to the whole read. An end of stream before size bytes is
// a failure, and EAGAIN after a wake-up just waits again.
bool ReadExactly(int fd, void* out, size_t size) {
  auto* bytes = static_cast<uint8_t*>(out);
  while (size > 0) {
    if (!WaitFor(fd, POLLIN, kStepTimeoutMs)) return false;
    const ssize_t n = recv(fd, bytes, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes += n, size -= static_cast<size_t>(n);
  }
  return true;
}

// send may take only part of the data, so the loop moves on by what was taken; a size of 0
// succeeds at once. MSG_NOSIGNAL turns a closed peer into an error, where a SIGPIPE could end the
// process.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    if (!WaitFor(fd, POLLOUT, kStepTimeoutMs)) return false;
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n, size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads up to the end of an HTTP head; head gets the head, rest what came after it.
bool ReadHead(int fd, int timeout_ms, std::string* head, std::string* rest) {
  std::string data;
  const uint64_t deadline = kova::GetMonotonicTimeNs() + static_cast<uint64_t>(timeout_ms) * 1000000;
  for (;;) {
    const size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = data.substr(0, end + 4);
      *rest = data.substr(end + 4);
      return true;
    }
    if (data.size() > kMaxHead) return false;
    const uint64_t now = kova::GetMonotonicTimeNs();
    // Unlike ReadExactly, one deadline covers the whole head. The time left is cut to whole
    // milliseconds and one is added, so 0.4 ms becomes 1 and not a poll that returns at once.
    if (now >= deadline || !WaitFor(fd, POLLIN, static_cast<int>((deadline - now) / 1000000) + 1)) return false;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
}

struct Head {
  std::string first_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
};

// Splits at CRLF, and the empty line ends the headers. A line with no colon or no name voids the
// whole head. Values lose the blanks around them, so "A:  b " gives "A" and "b".
std::optional<Head> ParseHead(const std::string& text) {
  Head head;
  size_t at = text.find("\r\n");
  if (at == std::string::npos) return std::nullopt;
  head.first_line = text.substr(0, at);
  at += 2;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    const std::string line = text.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string value = line.substr(colon + 1);
    const size_t first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    head.headers.emplace_back(line.substr(0, colon), value);
    at = end + 2;
  }
  return head;
}

std::string HeaderValue(const Head& head, const std::string& name) {
  for (const auto& [n, v] : head.headers) {
    if (HeaderNameEquals(n, name)) return v;
  }
  return std::string();
}

// Keeps a header from breaking the head it is written into, since a CR or LF in a name or value
// would start a new line there. The lengths 6 and 3 are given because the lists contain a NUL,
// where a plain literal would stop.
bool Writable(const std::string& name, const std::string& value) {
  if (name.empty() || name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string::npos) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

UniqueFd ConnectTo(const std::string& address, int port) {
  std::string host = address;
  // The resolver takes an IPv6 address without brackets, so "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const AddressList found = ResolveStream(host, port);
  for (const addrinfo* a = found.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd;
    const ConnectStart start = StartConnect(*a, &fd);
    if (start == ConnectStart::kFailed) continue;
    // An address in progress gets up to ten seconds. When it fails, continuing the loop closes fd
    // and the next address is tried; the first that connects is returned.
    if (start == ConnectStart::kInProgress &&
        !(WaitFor(fd.get(), POLLOUT, kStepTimeoutMs) && ConnectSucceeded(fd.get()))) {
      continue;
    }
    return fd;
  }
  return UniqueFd();
}

// ---- The relay ---------------------------------------------------------------------------------

class Relay {
 public:
  // The port it listens on (starting it on first use); -1 when it cannot listen.
  int Port() {
    std::lock_guard lock(mutex_);
    // A port, or -1 after a failure, is remembered, so later calls do not try again until Stop
    // sets it back to 0.
    if (port_ != 0) return port_;
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is 0 in the bind, so the system picks a free port, and getsockname reads back which
    // one.
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      port_ = -1;
      return port_;
    }
    port_ = ntohs(address.sin_port);
    if (listen(fd.get(), 64) != 0) {
      // Bound but not listening: connections to the port are refused, and so is every WebSocket.
      cef_log(__FILE__, __LINE__, CEF_LOG_ERROR, "the WebSocket relay cannot listen: every WebSocket is refused");
      // The socket is kept so that the port stays bound and the system does not hand it to another
      // program while the switches still name it.
      dead_ = std::move(fd);
      return port_;
    }
    listener_ = std::move(fd);
    stopping_ = false;
    g_stopping = false;
    acceptor_ = std::thread([this] { Accept(); });
    return port_;
  }

  // shutdown wakes threads blocked on a socket without freeing the descriptor numbers they still
  // use. The joins happen without mutex_, because a connection thread takes it to sign off. The
  // acceptor is joined first, so that no thread is added to the list afterwards.
  void Stop() {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      g_stopping = true;
      if (listener_) shutdown(listener_.get(), SHUT_RDWR);
      for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
      listener_.reset();
      port_ = 0;
    }
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void Accept() {
    for (;;) {
      if (!WaitFor(listener_.get(), POLLIN, -1)) return;
      UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::lock_guard lock(mutex_);
      // The connection was accepted before the lock was taken, so the flag is checked under it:
      // once Stop has set it, no socket is added that its shutdown loop would miss.
      if (stopping_) return;
      if (!client) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return;
      }
      // Finished connections' threads are joined as new ones come.
      for (auto it = threads_.begin(); it != threads_.end();) {
        // A thread enters finished_ as its last step under mutex_, so the join waits only for it
        // to close its socket and return.
        if (finished_.count(it->get_id())) {
          finished_.erase(it->get_id());
          it->join();
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
      if (threads_.size() >= kMaxConnections) {
        Refuse("too many WebSockets at once");
        continue;
      }
      // Entered before the thread starts, so that Stop can reach the socket from the first moment.
      // release hands the descriptor to the thread, which takes it out of the set before owned
      // closes it; in the other order Stop could shut down a number already reused for something
      // else.
      open_fds_.insert(client.get());
      threads_.emplace_back([this, fd = client.release()] {
        UniqueFd owned(fd);
        Serve(owned.get());
        std::lock_guard lock(mutex_);
        open_fds_.erase(fd);
        finished_.insert(std::this_thread::get_id());
      });
      pthread_setname_np(threads_.back().native_handle(), "kova-ws-relay");
    }
  }

  void Track(int fd, bool add) {
    std::lock_guard lock(mutex_);
    if (add) {
      // Stop has already gone through the set when stopping_ is seen here, so a socket that comes
      // later is shut down at once.
      if (stopping_) shutdown(fd, SHUT_RDWR);
      open_fds_.insert(fd);
    } else {
      open_fds_.erase(fd);
    }
  }

  // One connection from the engine: its SOCKS5 request, then its handshake, then its bytes.
  void Serve(int client) {
    std::string host;
    int port = 0;
    if (!Socks(client, &host, &port)) return;
    if (!WaitFor(client, POLLIN, kStepTimeoutMs)) return;
    uint8_t first = 0;
    // Only peeked at, so the byte is still there for ReadHead or for the tunnel.
    if (recv(client, &first, 1, MSG_PEEK) != 1) return;
    if (first == 0x16) {  // a TLS handshake: wss
      if (TheReports().AnyJudged() && !MayTunnel(host, port)) return;
      UniqueFd server = Upstream(host, port);
      if (server) Pipe(client, server.get(), std::string(), std::string());
      return;
    }
    std::string head_text, rest;
    if (!ReadHead(client, kStepTimeoutMs, &head_text, &rest)) return;
    std::optional<Head> head = ParseHead(head_text);
    const std::string key = head ? HeaderValue(*head, "Sec-WebSocket-Key") : std::string();
    if (!head || key.empty() || head->first_line.rfind("GET ", 0) != 0) {
      Refuse("not a WebSocket handshake");
      return;
    }
    const size_t target_end = head->first_line.find(' ', 4);
    // Takes what stands between "GET " and the next space: "GET /chat HTTP/1.1" gives "/chat". An
    // absolute URL there is refused, since url is built from the host of the SOCKS request.
    const std::string target = head->first_line.substr(4, target_end == std::string::npos ? std::string::npos : target_end - 4);
    if (target.empty() || target.front() != '/') {
      Refuse("not a WebSocket handshake");
      return;
    }
    const std::string url = "ws://" + host + (port == 80 ? std::string() : ":" + std::to_string(port)) + target;
    std::optional<Report> report = TheReports().Take(key, kReportWaitMs);
    if (!report) {
      Refuse("no session reported it (" + url + ")");
      return;
    }
    CefRequest::HeaderMap headers;
    for (const auto& [name, value] : head->headers) headers.emplace(CefString(name), CefString(value));
    std::shared_ptr<TargetSession> session = report->session.lock();
    std::shared_ptr<WebSocketJudge> judge = report->judge.lock();
    if (report->judged) {
      if (!session || !judge) {
        Refuse("its session is gone (" + url + ")");
        return;
      }
      std::optional<CefRequest::HeaderMap> judged = Judge(session, judge, url, std::move(headers));
      if (!judged) {
        Refuse("its request rules refused it (" + url + ")");
        return;
      }
      headers = std::move(*judged);
    }
    std::string out = head->first_line + "\r\n";
    for (const auto& [name, value] : headers) {
      const std::string n = name.ToString(), v = value.ToString();
      if (Writable(n, v)) out += n + ": " + v + "\r\n";
    }
    out += "\r\n";
    UniqueFd server = Upstream(host, port);
    // The server is contacted only now, so a refused handshake does not reach it. rest holds bytes
    // the client sent after the head and must follow it.
    if (!server || !WriteAll(server.get(), out.data(), out.size()) ||
        !WriteAll(server.get(), rest.data(), rest.size())) {
      return;
    }
    std::string answer_text, answer_rest;
    if (!ReadHead(server.get(), kJudgeTimeoutMs, &answer_text, &answer_rest)) return;
    std::optional<Head> answer = ParseHead(answer_text);
    if (!answer) return;
    std::string back = answer->first_line + "\r\n";
    for (const auto& [name, value] : answer->headers) {
      if (!Writable(name, value)) continue;
      // Only a judged session is asked about cookies. A refused Set-Cookie is taken out of the
      // answer, so the engine does not get it; no reply in time counts as a refusal.
      if (HeaderNameEquals(name, "Set-Cookie") && report->judged &&
          !MayStore(session, judge, url, value)) {
        continue;
      }
      back += name + ": " + value + "\r\n";
    }
    back += "\r\n";
    Pipe(client, server.get(), std::move(back), std::move(answer_rest));
  }

  // Whether a wss connection to host:port may go unchanged: the sessions that reported a wss
  // WebSocket there all let it (a session without request control lets everything).
  static bool MayTunnel(std::string host, int port) {
    // The reports are keyed by the host as CefParseURL lowers it, so the SOCKS name is lowered too
    // before the lookup.
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string host_port = host + ":" + std::to_string(port);
    const std::vector<Report> reports = TheReports().TakeCreated(host_port, kReportWaitMs);
    if (reports.empty()) {
      Refuse("no session reported a wss WebSocket to " + host_port);
      return false;
    }
    // Any of these sessions may have opened the connection, so each judged one has to agree; the
    // first that refuses, or is gone, ends it.
    for (const Report& report : reports) {
      if (!report.judged) continue;
      std::shared_ptr<TargetSession> session = report.session.lock();
      std::shared_ptr<WebSocketJudge> judge = report.judge.lock();
      if (!session || !judge || !JudgeTunnel(session, judge, report.url)) {
        Refuse("it is encrypted, and the request rules of a session that may have sent it would change or refuse it (" +
               report.url + ")");
        return false;
      }
    }
    return true;
  }

  static bool JudgeTunnel(const std::shared_ptr<TargetSession>& session,
                          const std::shared_ptr<WebSocketJudge>& judge, const std::string& url) {
    return AskOnIo<bool>(session, [judge, url](const std::function<void(bool)>& reply) {
             judge->JudgeTunnel(url, reply);
           }).value_or(false);
  }

  // The SOCKS5 greeting and CONNECT request (no authentication); answers success.
  static bool Socks(int fd, std::string* host, int* port) {
    uint8_t greeting[2];
    if (!ReadExactly(fd, greeting, 2) || greeting[0] != 5 || greeting[1] == 0) return false;
    uint8_t methods[255];
    if (!ReadExactly(fd, methods, greeting[1])) return false;
    if (std::memchr(methods, 0, greeting[1]) == nullptr) {
      WriteAll(fd, "\x05\xff", 2);
      return false;
    }
    if (!WriteAll(fd, "\x05\x00", 2)) return false;
    uint8_t request[4];
    if (!ReadExactly(fd, request, 4) || request[0] != 5 || request[1] != 1) return false;
    // Type 1 is four bytes of IPv4, 4 is sixteen bytes of IPv6, and 3 is a length byte followed by
    // a name. IPv6 gets brackets so that the host can stand before a port in a URL.
    if (request[3] == 1) {
      uint8_t v4[4];
      if (!ReadExactly(fd, v4, 4)) return false;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, v4, text, sizeof text);
      *host = text;
    } else if (request[3] == 4) {
      uint8_t v6[16];
      if (!ReadExactly(fd, v6, 16)) return false;
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, v6, text, sizeof text);
      *host = std::string("[") + text + "]";
    } else if (request[3] == 3) {
      uint8_t length = 0;
      if (!ReadExactly(fd, &length, 1) || length == 0) return false;
      host->resize(length);
      if (!ReadExactly(fd, host->data(), length)) return false;
      // The name later goes into a URL and a log line, so characters that would end the host there
      // or break the line are refused.
      if (host->find_first_of(std::string_view("/?#@\\ \0\r\n", 9)) != std::string::npos) return false;
    } else {
      return false;
    }
    uint8_t port_bytes[2];
    if (!ReadExactly(fd, port_bytes, 2)) return false;
    *port = (port_bytes[0] << 8) | port_bytes[1];
    // The port comes high byte first: 0x1F and 0x90 give 8080.
    if (*port == 0) return false;
    // Success is answered before any server is contacted, because the client sends its handshake
    // only after this answer and Serve has to read that handshake to decide. The bound address in
    // it is left all zero.
    return WriteAll(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  }

  UniqueFd Upstream(const std::string& host, int port) {
    const std::pair<std::string, int> target = MapNetworkHost(host, port);
    UniqueFd fd = ConnectTo(target.first, target.second);
    return fd;
  }

  static std::optional<CefRequest::HeaderMap> Judge(const std::shared_ptr<TargetSession>& session,
                                                    const std::shared_ptr<WebSocketJudge>& judge,
                                                    const std::string& url, CefRequest::HeaderMap headers) {
    using Verdict = std::optional<CefRequest::HeaderMap>;
    // The inner optional is the judge's answer, empty for a refusal; the outer one is empty when
    // no reply came. Both end as nullopt, so silence refuses the handshake.
    std::optional<Verdict> verdict = AskOnIo<Verdict>(
        session, [judge, url, headers = std::move(headers)](
                     const std::function<void(Verdict)>& reply) mutable {
          judge->JudgeHandshake(url, std::move(headers), reply);
        });
    return verdict ? std::move(*verdict) : std::nullopt;
  }

  static bool MayStore(const std::shared_ptr<TargetSession>& session,
                       const std::shared_ptr<WebSocketJudge>& judge, const std::string& url,
                       const std::string& value) {
    return AskOnIo<bool>(session, [judge, url, value](const std::function<void(bool)>& reply) {
             reply(judge->MayStoreCookie(url, value));
           }).value_or(false);
  }

  // Relays bytes both ways until either side ends; first what is owed to each side.
  void Pipe(int client, int server, std::string to_client, std::string to_server) {
    // Tracked so that Stop can shut it down; client has been in the set since Accept. Every way
    // out of here must untrack it before Serve closes the descriptor.
    Track(server, true);
    if (!WriteAll(client, to_client.data(), to_client.size()) ||
        !WriteAll(server, to_server.data(), to_server.size())) {
      Track(server, false);
      return;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
      // There is no time-out because an open WebSocket may be silent for long; a stop wakes this
      // poll by shutting down both sockets.
      const int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // fds[1 - i] is the other side, so bytes read from 0 go to 1 and from 1 to 0. A read of 0
        // bytes means that side has closed.
        if (got <= 0 || !WriteAll(fds[1 - i].fd, buffer, static_cast<size_t>(got))) ended = true;
      }
      if (ended) break;
    }
    Track(server, false);
  }

  std::mutex mutex_;
  int port_ = 0;  // 0: not started; -1: cannot listen
  bool stopping_ = false;
  UniqueFd listener_, dead_;
  std::thread acceptor_;
  std::list<std::thread> threads_;
  std::set<std::thread::id> finished_;
  std::set<int> open_fds_;
};

Relay& TheRelay() {
  static Relay* relay = new Relay();
  return *relay;
}

}  // namespace

void WatchWebSockets(const std::shared_ptr<TargetSession>& session,
                     const std::shared_ptr<WebSocketJudge>& judge) {
  const bool judged = judge != nullptr;
  if (judged) {
    TheReports().CountJudged(1);
    // Counted while the session lives: the count falls when its last handle goes.
    struct Uncount {
      ~Uncount() { TheReports().CountJudged(-1); }
    };
    auto uncount = std::make_shared<Uncount>();
    // The handler does nothing with the event; it is there to own uncount, which goes when the
    // handler is destroyed.
    session->events().OnConnectionThread("Network.webSocketClosed",
                                         [uncount](const MessagePtr&) { return false; });
  }
  // The handlers are registered with the session itself, so a strong handle inside them could keep
  // the session alive through its own handlers.
  std::weak_ptr<TargetSession> weak_session = session;
  std::weak_ptr<WebSocketJudge> weak_judge = judge;
  session->events().OnConnectionThread(
      "Network.webSocketCreated", [weak_session, weak_judge, judged](const MessagePtr& message) {
        const std::string url(JsonStr(message->Params(), "url"));
        if (url.rfind("wss:", 0) != 0) return false;
        const std::string host_port = HostPort(url);
        if (host_port.empty()) return false;
        Report report;
        report.session = weak_session;
        report.judge = weak_judge;
        report.judged = judged;
        report.at_ns = kova::GetMonotonicTimeNs();
        report.url = url;
        TheReports().AddCreated(host_port, std::move(report));
        return false;
      });
  session->events().OnConnectionThread(
      "Network.webSocketWillSendHandshakeRequest",
      [weak_session, weak_judge, judged](const MessagePtr& message) {
        const rapidjson::Value* request = JsonObj(message->Params(), "request");
        const rapidjson::Value* headers = JsonObj(request, "headers");
        std::string key;
        if (headers && headers->IsObject()) {
          for (const auto& member : headers->GetObject()) {
            if (member.value.IsString() &&
                HeaderNameEquals(std::string(member.name.GetString(), member.name.GetStringLength()),
                                 "Sec-WebSocket-Key")) {
              key.assign(member.value.GetString(), member.value.GetStringLength());
            }
          }
        }
        if (!key.empty()) {
          Report report;
          report.session = weak_session;
          report.judge = weak_judge;
          report.judged = judged;
          report.at_ns = kova::GetMonotonicTimeNs();
          TheReports().Add(key, std::move(report));
        }
        return false;
      });
}

std::vector<std::string> WebSocketRelaySwitches() {
  int port = TheRelay().Port();
  if (port <= 0) port = 9;  // nothing to relay to: a port that takes no connection
  // Pages and their requests go directly (under the request interception); WebSockets take
  // the SOCKS route, also to loopback addresses.
  return {"--proxy-server=http=direct://;https=direct://;socks=socks5://127.0.0.1:" + std::to_string(port),
          "--proxy-bypass-list=<-loopback>"};
}

void StopWebSocketRelay() { TheRelay().Stop(); }

// Names the switches that choose a proxy, the relay's own two among them, so that a caller can
// recognise one that would compete with the relay's route.
bool IsWebSocketRelaySwitch(const std::string& name) {
  return name == "proxy-server" || name == "proxy-bypass-list" || name == "proxy-pac-url" ||
         name == "proxy-auto-detect" || name == "no-proxy-server" || name == "winhttp-proxy-resolver";
}

}  // namespace kova::engine
