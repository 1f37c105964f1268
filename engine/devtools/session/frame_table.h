// The frames of one browser, whichever target session reports them (the page's own session, or
// the session of a frame in a process of its own): one record and one identifier per frame, so
// every callback that hands a frame out names it the same way.
//
// The main frame's identifier is the browser's; every other frame gets (browser id << 32 | n)
// at its first sighting. A frame moving to another process is detached from its old session
// ("swap") and keeps its record. All members are thread-safe.
#pragma once

#include <cstdint>
#include <map>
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

struct FrameRecord {
  std::string parent_id;
  std::string url;
  std::string name;
  int64_t identifier = 0;
};

class FrameTable {
 public:
  FrameTable(int browser_id, std::string main_frame_id)
      : browser_id_(browser_id), main_frame_id_(std::move(main_frame_id)) {}

  int browser_id() const { return browser_id_; }
  const std::string& main_frame_id() const { return main_frame_id_; }
  bool IsMain(const std::string& frame_id) const { return frame_id == main_frame_id_; }

  // The frame's identifier (recorded now when the frame was not known yet).
  int64_t Identify(const std::string& frame_id) {
    if (IsMain(frame_id)) return browser_id_;
    std::lock_guard lock(mutex_);
    return RecordOf(frame_id).identifier;
  }
  FrameRecord Find(const std::string& frame_id) {
    std::lock_guard lock(mutex_);
    FrameRecord record = RecordOf(frame_id);
    if (IsMain(frame_id)) record.identifier = browser_id_;
    return record;
  }
  // A document committed in the frame (parent_id empty: unknown to the reporting session).
  void Navigated(const std::string& frame_id, const std::string& parent_id, std::string url,
                 std::string name) {
    std::lock_guard lock(mutex_);
    FrameRecord& record = RecordOf(frame_id);
    if (!parent_id.empty()) record.parent_id = parent_id;
    record.url = std::move(url);
    record.name = std::move(name);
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
    if (swapped) return;
    std::lock_guard lock(mutex_);
    frames_.erase(frame_id);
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
  }

 private:
  FrameRecord& RecordOf(const std::string& frame_id) {  // mutex_ held
    FrameRecord& record = frames_[frame_id];
    if (!record.identifier) record.identifier = (static_cast<int64_t>(browser_id_) << 32) | next_number_++;
    return record;
  }

  const int browser_id_;
  const std::string main_frame_id_;
  std::mutex mutex_;
  std::map<std::string, FrameRecord> frames_;  // guarded by mutex_
  int64_t next_number_ = 1;                    // guarded by mutex_
};

}  // namespace kova::engine
