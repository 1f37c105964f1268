// The frames of one browser, whichever target session reports them (the page's own session, or
// the session of a frame in a process of its own): one record and one identifier per frame, so
// every callback that hands a frame out names it the same way.
//
// The main frame's identifier is the browser's; every other frame gets (browser id << 32 | n)
// at its first sighting. A frame moving to another process is detached from its old session
// ("swap") and keeps its record. A frame that is removed leaves the table; reading it
// afterwards (a callback that was on its way when it went) brings nothing back: it still
// answers the identifier it had, and is no longer valid. Only the sessions' own reports of a
// frame (attached, navigated, a context) make a record. All members are thread-safe.
//
// A frame's address is its committed document's, as the session reporting it last said; the
// main frame's is set on the UI thread as its document commits, just before the browser's
// callbacks for it (OnAddressChange, OnLoadStart), so every callback sees the main frame at the
// document it is told of (the engine's own error page after a failed load).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kova::engine {

// "scheme://host[:port]" of an absolute hierarchical URL as the engine reports it (empty for
// any other, such as data: or about:, whose documents have no origin a URL can name).
inline std::string_view UrlOrigin(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const size_t path = url.find_first_of("/?#", scheme_end + 3);
  std::string_view origin = url.substr(0, path);
  return origin.size() > scheme_end + 3 ? origin : std::string_view();
}

class TargetSession;

struct FrameRecord {
  std::string parent_id;
  std::string url;
  std::string name;
  int64_t identifier = 0;
  std::weak_ptr<TargetSession> session;  // the session that reports the frame's documents
  int context_id = 0;                    // its current default-world context (0: none known)
};

class FrameTable {
 public:
  FrameTable(int browser_id, std::string main_frame_id)
      : browser_id_(browser_id), main_frame_id_(std::move(main_frame_id)) {}

  int browser_id() const { return browser_id_; }
  const std::string& main_frame_id() const { return main_frame_id_; }
  bool IsMain(const std::string& frame_id) const { return frame_id == main_frame_id_; }

  // The frame's identifier: the one it had when it is gone; recorded now for a frame no
  // session has reported yet, so that it keeps it once one does.
  int64_t Identify(const std::string& frame_id) {
    if (IsMain(frame_id)) return browser_id_;
    std::lock_guard lock(mutex_);
    if (auto gone = gone_.find(frame_id); gone != gone_.end()) return gone->second;
    return RecordOf(frame_id).identifier;
  }
  // What is known of the frame now (nothing but its identifier when it is gone; nothing at all
  // when it was never reported). Makes no record.
  FrameRecord Find(const std::string& frame_id) {
    std::lock_guard lock(mutex_);
    FrameRecord record;
    if (auto it = frames_.find(frame_id); it != frames_.end()) {
      record = it->second;
    } else if (auto gone = gone_.find(frame_id); gone != gone_.end()) {
      record.identifier = gone->second;
    }
    if (IsMain(frame_id)) {
      record.identifier = browser_id_;
      record.parent_id.clear();
      record.url = main_url_;
      if (record.session.expired()) record.session = page_;
    }
    return record;
  }
  // A document committed in the frame (parent_id empty: unknown to the reporting session),
  // reported by session.
  void Navigated(const std::string& frame_id, const std::string& parent_id, std::string url,
                 std::string name, const std::weak_ptr<TargetSession>& session) {
    std::lock_guard lock(mutex_);
    FrameRecord& record = RecordOf(frame_id);
    if (!parent_id.empty()) record.parent_id = parent_id;
    record.url = std::move(url);
    record.name = std::move(name);
    record.session = session;
  }
  // The frame's default-world context came or went (gone: only when it is still the current).
  // A context reported late for a removed frame does not bring the frame back.
  void ContextCreated(const std::string& frame_id, int context_id) {
    std::lock_guard lock(mutex_);
    if (gone_.count(frame_id)) return;
    RecordOf(frame_id).context_id = context_id;
  }
  void ContextGone(const std::string& frame_id, int context_id) {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(frame_id);
    if (it != frames_.end() && it->second.context_id == context_id) it->second.context_id = 0;
  }

  // Set while the browser is set up, before any frame is handed out: its page's session, and
  // how the main frame is navigated (the browser's own navigation, with its checks).
  void SetPage(const std::shared_ptr<TargetSession>& page,
               std::function<void(const std::string& url)> navigate_main) {
    std::lock_guard lock(mutex_);
    page_ = page;
    navigate_main_ = std::move(navigate_main);
  }
  void NavigateMain(const std::string& url) {
    std::function<void(const std::string&)> navigate;
    {
      std::lock_guard lock(mutex_);
      navigate = navigate_main_;
    }
    if (navigate) navigate(url);
  }
  // UI thread: the document the main frame now shows.
  void SetMainUrl(std::string url) {
    std::lock_guard lock(mutex_);
    main_url_ = std::move(url);
  }
  std::string main_url() const {
    std::lock_guard lock(mutex_);
    return main_url_;
  }

  // The browser closed: its frames are no longer valid, and nothing is navigated through it.
  void Close() {
    open_.store(false, std::memory_order_release);
    std::lock_guard lock(mutex_);
    navigate_main_ = nullptr;
  }
  bool open() const { return open_.load(std::memory_order_acquire); }
  // Whether the frame was removed (and not reported again since).
  bool Gone(const std::string& frame_id) const {
    std::lock_guard lock(mutex_);
    return gone_.count(frame_id) != 0;
  }
  void Attached(const std::string& frame_id, const std::string& parent_id) {
    std::lock_guard lock(mutex_);
    RecordOf(frame_id).parent_id = parent_id;
  }
  void UrlChanged(const std::string& frame_id, std::string url) {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(frame_id);
    if (it != frames_.end()) it->second.url = std::move(url);
  }
  // swapped: the frame went on in another process (its record stays).
  void Detached(const std::string& frame_id, bool swapped) {
    if (swapped || IsMain(frame_id)) return;
    std::lock_guard lock(mutex_);
    auto it = frames_.find(frame_id);
    if (it == frames_.end()) return;
    if (gone_.emplace(frame_id, it->second.identifier).second) gone_order_.push_back(frame_id);
    frames_.erase(it);
    while (gone_order_.size() > kRememberedGoneFrames) {
      gone_.erase(gone_order_.front());
      gone_order_.pop_front();
    }
  }
  // Whether a document of origin (UrlOrigin's form, not empty) is in one of the frames now.
  bool HasDocumentOf(std::string_view origin) {
    if (origin.empty()) return false;
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : frames_) {
      if (UrlOrigin(record.url) == origin) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
    gone_.clear();
    gone_order_.clear();
  }

 private:
  // How many removed frames keep their identifier for late readers: a page that makes and
  // removes frames in a loop does not grow the table.
  static constexpr size_t kRememberedGoneFrames = 1024;

  // The frame's record, made when there is none; a frame reported again after it went is back
  // under the identifier it had.
  FrameRecord& RecordOf(const std::string& frame_id) {  // mutex_ held
    auto it = frames_.find(frame_id);
    if (it != frames_.end()) return it->second;
    FrameRecord& record = frames_[frame_id];
    if (auto gone = gone_.find(frame_id); gone != gone_.end()) {
      record.identifier = gone->second;
      gone_.erase(gone);
      std::erase(gone_order_, frame_id);
    } else {
      record.identifier = (static_cast<int64_t>(browser_id_) << 32) | next_number_++;
    }
    return record;
  }

  const int browser_id_;
  const std::string main_frame_id_;
  std::atomic<bool> open_{true};
  mutable std::mutex mutex_;
  std::map<std::string, FrameRecord> frames_;  // guarded by mutex_
  std::map<std::string, int64_t> gone_;        // guarded by mutex_: removed frames' identifiers
  std::deque<std::string> gone_order_;         // guarded by mutex_: gone_'s keys, oldest first
  int64_t next_number_ = 1;                    // guarded by mutex_
  std::string main_url_;                       // guarded by mutex_
  std::weak_ptr<TargetSession> page_;          // guarded by mutex_
  std::function<void(const std::string&)> navigate_main_;  // guarded by mutex_
};

}  // namespace kova::engine
