#include "engine/devtools/session/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/check.h"
#include "base/clock.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"

namespace kova::engine {
namespace {

// The connection whose thread this is (null on every other thread).
thread_local const DevToolsConnection* g_running_connection = nullptr;

int64_t NowNs() { return static_cast<int64_t>(kova::GetMonotonicTimeNs()); }

std::string_view StringMember(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return {};
  auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsString()) return {};
  return {it->value.GetString(), it->value.GetStringLength()};
}

const rapidjson::Value* ObjectMember(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsObject()) return nullptr;
  return &it->value;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::string_view InboundMessage::Method() const { return StringMember(doc, "method"); }
std::string_view InboundMessage::SessionId() const { return StringMember(doc, "sessionId"); }
const rapidjson::Value* InboundMessage::Params() const { return ObjectMember(doc, "params"); }
const rapidjson::Value* InboundMessage::Result() const { return ObjectMember(doc, "result"); }

std::string JsonQuote(std::string_view value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

DevToolsConnection::DevToolsConnection(UniqueFd write_fd, UniqueFd read_fd, EventSink events,
                                       ClosedSink closed, Options options)
    : write_fd_(std::move(write_fd)),
      read_fd_(std::move(read_fd)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      events_(std::move(events)),
      closed_(std::move(closed)),
      options_(options) {
  SetNonBlocking(write_fd_.get());
  SetNonBlocking(read_fd_.get());
}

// The descriptors close with their members, after Stop has ended the thread that uses them.
DevToolsConnection::~DevToolsConnection() { Stop(); }

bool DevToolsConnection::OnConnectionThread() const { return g_running_connection == this; }

void DevToolsConnection::Start() {
  last_receive_ns_ = NowNs();
  thread_ = std::thread([this] { Run(); });
}

void DevToolsConnection::Stop() {
  Close("connection closed");
  if (thread_.joinable()) {
    // Owners call Stop on their own thread before the last reference can go elsewhere; a
    // connection thread dropping the last reference must not join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void DevToolsConnection::Close(const std::string& reason) {
  stop_ = true;
  uint64_t one = 1;
  (void)!write(wake_fd_.get(), &one, sizeof one);
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) Fail(reason);
}

int64_t DevToolsConnection::CloseTarget(std::string_view target_id, Callback callback) {
  return Send("Target.closeTarget", JsonObject().Str("targetId", target_id).Done(), {},
              std::move(callback));
}

int64_t DevToolsConnection::Send(std::string_view method, std::string_view params_json,
                                 std::string_view session_id, Callback callback) {
  int64_t id;
  {
    std::unique_lock lock(mutex_);
    if (!open_) {
      lock.unlock();
      if (callback) callback(CommandResult{false, "connection closed", nullptr});
      return 0;
    }
    id = next_id_++;
    std::string& out = outgoing_;
    out += "{\"id\":";
    out += std::to_string(id);
    out += ",\"method\":";
    out += JsonQuote(method);
    if (!params_json.empty()) {
      out += ",\"params\":";
      out += params_json;
    }
    if (!session_id.empty()) {
      out += ",\"sessionId\":";
      out += JsonQuote(session_id);
    }
    out += '}';
    out += '\0';
    pending_[id] = Pending{std::move(callback), NowNs(), std::string(session_id)};
  }
  uint64_t one = 1;
  (void)!write(wake_fd_.get(), &one, sizeof one);
  return id;
}

CommandResult DevToolsConnection::SendSync(std::string_view method, std::string_view params_json,
                                           std::string_view session_id, int64_t timeout_ms) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool ready = false;
    CommandResult result;
  };
  KOVA_CHECK_MSG(!OnConnectionThread(), "SendSync must not run on the connection thread");
  auto waiter = std::make_shared<Waiter>();
  Send(method, params_json, session_id, [waiter](const CommandResult& result) {
    std::lock_guard lock(waiter->mutex);
    waiter->result = result;
    waiter->ready = true;
    waiter->done.notify_all();
  });
  std::unique_lock lock(waiter->mutex);
  if (!waiter->done.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return waiter->ready; })) {
    return CommandResult{false, "timed out", nullptr};
  }
  return waiter->result;
}

void DevToolsConnection::Fail(const std::string& reason) {
  std::map<int64_t, Pending> pending;
  bool report;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    pending.swap(pending_);
    outgoing_.clear();
    report = !closed_reported_;
    closed_reported_ = true;
  }
  for (auto& [id, entry] : pending) {
    if (entry.callback) entry.callback(CommandResult{false, reason, nullptr});
  }
  if (report && closed_) closed_(reason);
}

void DevToolsConnection::FailSession(std::string_view session_id) {
  if (session_id.empty()) return;
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.session_id != session_id) {
        ++it;
        continue;
      }
      callbacks.push_back(std::move(it->second.callback));
      it = pending_.erase(it);
    }
  }
  for (Callback& callback : callbacks) {
    if (callback) callback(CommandResult{false, "browser closed", nullptr});
  }
}

bool DevToolsConnection::FlushWrites() {
  std::lock_guard lock(mutex_);
  while (!outgoing_.empty()) {
    ssize_t n = write(write_fd_.get(), outgoing_.data(), outgoing_.size());
    if (n > 0) {
      outgoing_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return true;
    } else {
      return false;
    }
  }
  return true;
}

void DevToolsConnection::Run() {
  // A write to the pipe of an engine that has gone raises SIGPIPE in the writing thread; with
  // the signal blocked here the write fails with EPIPE instead of ending the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  g_running_connection = this;
  std::string reason = "connection closed";
  while (!stop_) {
    bool want_write;
    int64_t oldest_ns = 0;
    {
      std::lock_guard lock(mutex_);
      want_write = !outgoing_.empty();
      // Only the browser process's own answers tell whether it is alive: a page stuck in a
      // script loop leaves its commands unanswered while the engine serves every other page.
      for (const auto& entry : pending_) {
        if (!entry.second.session_id.empty()) continue;
        if (oldest_ns == 0 || entry.second.sent_ns < oldest_ns) oldest_ns = entry.second.sent_ns;
      }
    }
    const int64_t now = NowNs();
    // An answer queued behind many events comes late; only an engine that also sends nothing
    // else for as long is hung.
    const int64_t hang_ns = options_.hang_timeout_ms * 1000000;
    if (oldest_ns && now - oldest_ns > hang_ns && now - last_receive_ns_ > hang_ns) {
      reason = "engine not answering";
      break;
    }
    // An idle pipe is probed so that a hang shows as an unanswered command.
    if (!oldest_ns && !probe_outstanding_ &&
        now - last_receive_ns_ > options_.idle_probe_ms * 1000000) {
      probe_outstanding_ = true;
      Send("Browser.getVersion", "", {}, [this](const CommandResult&) { probe_outstanding_ = false; });
      continue;
    }
    pollfd fds[3] = {{read_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0},
                     {write_fd_.get(), static_cast<short>(want_write ? POLLOUT : 0), 0}};
    int ready = poll(fds, want_write ? 3 : 2, 250);
    if (ready < 0) {
      if (errno == EINTR) continue;
      reason = "poll failed";
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t value;
      (void)!read(wake_fd_.get(), &value, sizeof value);
    }
    if (stop_) break;
    if (!FlushWrites() || (want_write && (fds[2].revents & (POLLERR | POLLHUP)))) {
      // Take the pending SIGPIPE so it cannot reach the process once the thread ends.
      timespec zero{0, 0};
      sigtimedwait(&pipe_signal, nullptr, &zero);
      reason = "engine pipe broken";
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ReadAvailable();
      if (!open_) return;  // a malformed or oversized message already failed the connection
      if (reason_eof_) {
        reason = "engine exited";
        break;
      }
    }
  }
  Fail(reason);
}

void DevToolsConnection::ReadAvailable() {
  // A peer that writes without pause must not keep the thread from writing our commands: after
  // a few chunks the loop returns to the poll, which flushes them and comes back here.
  for (int chunks = 0; chunks < 4; ++chunks) {
    const size_t chunk = 1 << 20;
    size_t old = inbound_.size();
    inbound_.resize(old + chunk);
    ssize_t n = read(read_fd_.get(), inbound_.data() + old, chunk);
    if (n <= 0) {
      inbound_.resize(old);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) reason_eof_ = true;
      return;
    }
    inbound_.resize(old + static_cast<size_t>(n));
    last_receive_ns_ = NowNs();
    // Split at NUL bytes; each message gets its own buffer so that it can be parsed in place
    // and handed to another thread.
    size_t start = 0;
    for (size_t i = scanned_; i < inbound_.size(); ++i) {
      if (inbound_[i] != '\0') continue;
      Dispatch(std::vector<char>(inbound_.begin() + static_cast<ptrdiff_t>(start),
                                 inbound_.begin() + static_cast<ptrdiff_t>(i) + 1));
      start = i + 1;
    }
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<ptrdiff_t>(start));
    scanned_ = inbound_.size();
    if (inbound_.size() > options_.max_message_bytes) {
      Fail("engine message too long");
      return;
    }
  }
}

void DevToolsConnection::Dispatch(std::vector<char> bytes) {
  auto message = std::make_shared<InboundMessage>();
  message->bytes = std::move(bytes);
  // Numbers exactly: a value a page answers must reach the host as the same double.
  if (!ParseJsonExactlyInsitu(message->doc, message->bytes.data()) || !message->doc.IsObject()) {
    return;  // not ours to act on
  }
  // Const iterators on both sides: the mixed comparison is ambiguous to C++20's reversed operators.
  const rapidjson::Document& doc = message->doc;
  auto id_it = doc.FindMember("id");
  if (id_it != doc.MemberEnd() && id_it->value.IsInt64()) {
    Callback callback;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id_it->value.GetInt64());
      if (it == pending_.end()) return;
      callback = std::move(it->second.callback);
      pending_.erase(it);
    }
    if (!callback) return;
    CommandResult result;
    auto error = doc.FindMember("error");
    if (error != doc.MemberEnd()) {
      std::string_view text = StringMember(error->value, "message");
      result.error = text.empty() ? "error" : std::string(text);
    } else {
      result.ok = true;
    }
    result.message = std::move(message);
    callback(result);
    return;
  }
  if (message->Method() == "Target.detachedFromTarget") {
    const rapidjson::Value* params = message->Params();
    if (params != nullptr) FailSession(StringMember(*params, "sessionId"));
  }
  if (!message->Method().empty() && events_) events_(message);
}

}  // namespace kova::engine
