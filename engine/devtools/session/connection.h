// The DevTools control pipe to one Chromium process.
//
// Wire format: each message is one JSON text followed by a NUL byte, in both directions
// (we write Chromium's descriptor 3, read its descriptor 4). Commands carry a numeric "id" and,
// for a page session, its "sessionId"; answers carry the same id with "result" or "error";
// events carry "method", "params" and the "sessionId" of their session (none: the browser).
//
// One thread (the connection thread) does all reading and writing, so Send never blocks on the
// peer. Command callbacks and the event sink run on that thread and must not block: they post
// real work elsewhere. The connection notices Chromium's end (end of file, a broken pipe) and a
// hang (a browser-level command unanswered for hang_timeout_ms while nothing at all arrived for
// as long; an idle pipe is probed), then fails every pending command and calls the closed sink once. A page session's command may wait
// on that page's busy renderer for any time: it does not count as the engine's hang. Nor does a
// browser-level answer that waits behind a flood of events: Chromium writes its messages in
// order, so while any arrive the browser process is alive, however late the answer. Chromium
// never answers the commands a page session still had in flight when it detached (its target
// closed): Target.detachedFromTarget fails them with "browser closed", so they do not linger.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "base/unique_fd.h"

namespace kova::engine {

// One message as received, parsed in place (doc points into bytes: the object never moves).
struct InboundMessage {
  std::vector<char> bytes;
  rapidjson::Document doc;

  // Members of the top-level object; empty / null when absent or of another type.
  std::string_view Method() const;
  std::string_view SessionId() const;
  const rapidjson::Value* Params() const;  // "params" of an event
  const rapidjson::Value* Result() const;  // "result" of an answer
};
using MessagePtr = std::shared_ptr<const InboundMessage>;

struct CommandResult {
  bool ok = false;
  std::string error;  // the engine's error message, or ours ("connection closed", "timed out")
  MessagePtr message;
  const rapidjson::Value* Result() const { return message ? message->Result() : nullptr; }
};

class DevToolsConnection {
 public:
  using Callback = std::function<void(const CommandResult&)>;
  using EventSink = std::function<void(const MessagePtr&)>;
  using ClosedSink = std::function<void(const std::string& reason)>;

  struct Options {
    int64_t hang_timeout_ms = 15000;
    int64_t idle_probe_ms = 3000;
    size_t max_message_bytes = 256u << 20;  // a longer message ends the connection
  };

  DevToolsConnection(UniqueFd write_fd, UniqueFd read_fd, EventSink events, ClosedSink closed,
                     Options options);
  DevToolsConnection(UniqueFd write_fd, UniqueFd read_fd, EventSink events, ClosedSink closed)
      : DevToolsConnection(std::move(write_fd), std::move(read_fd), std::move(events),
                           std::move(closed), Options()) {}
  // Stops the thread (pending callbacks are failed) and closes the descriptors.
  ~DevToolsConnection();

  void Start();
  // Close, then join the connection thread. Call it on the owner's thread before the last
  // reference is dropped, so that the thread never outlives the object.
  void Stop();
  // Stops the connection: pending commands fail, the closed sink runs (if it has not yet).
  void Close(const std::string& reason);
  bool IsOpen() const { return open_.load(); }
  // True on this connection's own thread, where its callbacks and event sink run.
  bool OnConnectionThread() const;

  // Sends a command; params_json is the text of the "params" object (empty: none). The callback
  // (optional) runs once on the connection thread, or at once on the caller's thread when the
  // connection is already closed. Returns the command id (0 when closed).
  int64_t Send(std::string_view method, std::string_view params_json,
               std::string_view session_id = {}, Callback callback = {});
  // Asks the browser to close target `target_id` (a page with its renderer, or a worker); the
  // callback as Send's.
  int64_t CloseTarget(std::string_view target_id, Callback callback = {});
  // Sends and waits for the answer, at most timeout_ms. Must not run on the connection thread
  // (checked): the answer could never be read there.
  CommandResult SendSync(std::string_view method, std::string_view params_json,
                         std::string_view session_id, int64_t timeout_ms);

 private:
  void Run();
  void ReadAvailable();
  void Dispatch(std::vector<char> bytes);
  void Fail(const std::string& reason);
  // Answers the pending commands of a session that has detached (connection thread).
  void FailSession(std::string_view session_id);
  bool FlushWrites();

  const UniqueFd write_fd_;
  const UniqueFd read_fd_;
  const UniqueFd wake_fd_;
  EventSink events_;
  ClosedSink closed_;
  Options options_;
  std::atomic<bool> open_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;

  struct Pending {
    Callback callback;
    int64_t sent_ns;
    std::string session_id;  // empty: a browser-level command, answered by the browser process
  };
  std::mutex mutex_;
  std::string outgoing_;                    // guarded by mutex_
  std::map<int64_t, Pending> pending_;      // guarded by mutex_
  int64_t next_id_ = 1;                     // guarded by mutex_
  bool closed_reported_ = false;            // guarded by mutex_

  // Connection thread only.
  std::vector<char> inbound_;
  size_t scanned_ = 0;
  int64_t last_receive_ns_ = 0;
  std::atomic<bool> probe_outstanding_{false};
  bool reason_eof_ = false;
};

// The text of a JSON string literal for value (quoted, escaped).
std::string JsonQuote(std::string_view value);

}  // namespace kova::engine
