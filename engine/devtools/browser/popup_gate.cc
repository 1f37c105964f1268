/*
 * Limits how many pages one opener may create per second and remembers what became of them.
 * OnCreated files a page as awaiting or closed; the attach, address and release calls look it up
 * there, and Judged, OnDetached and OnDestroyed remove the entries. One mutex guards all of it,
 * since the connection and UI threads both call in.
 */
#include "engine/devtools/browser/popup_gate.h"

namespace kova::engine {

PopupGate::Created PopupGate::OnCreated(std::string_view target, std::string_view opener, bool ours,
                                        int64_t now_ms, Surplus* burst) {
  if (!ours || target.empty() || opener.empty()) return Created::kIgnore;
  std::lock_guard lock(mutex_);
  auto it = rates_.find(opener);
  if (it == rates_.end()) {
    it = rates_.emplace(std::string(opener), Rate{}).first;
    it->second.start_ms = now_ms;
  }
  Rate& rate = it->second;
  // The window is fixed, not sliding: it starts with a creation and is replaced by the first one
  // 1000 ms or more later. Started at 5000, it still counts a page at 5999, while one at 6000
  // starts the next.
  if (now_ms - rate.start_ms >= 1000) {
    // Runs only when the opener creates another page, so a burst's end is reported late. After 3
    // closed in one window and none in the next, the following creation reports closed = 3.
    if (rate.closed_this_second == 0 && rate.closed_in_burst != 0 && burst) {
      // The last second had no surplus: the burst before it ended.
      burst->opener = std::string(opener);
      burst->closed = rate.closed_in_burst;
      rate.closed_in_burst = 0;
    } else if (rate.closed_this_second == 0) {
      rate.closed_in_burst = 0;
    }
    rate.start_ms = now_ms;
    rate.count = 0;
    rate.closed_this_second = 0;
  }
  if (rate.count < kPopupsPerSecond) {
    ++rate.count;
    awaiting_.emplace(std::string(target), false);
    return Created::kJudge;
  }
  // Only the first surplus page of a burst is reported, with closed = 0 marking the start.
  if (rate.closed_in_burst++ == 0 && burst) {
    burst->opener = std::string(opener);
    burst->closed = 0;
  }
  ++rate.closed_this_second;
  ++closed_total_;
  closed_.emplace(target);
  return Created::kClose;
}

bool PopupGate::OnInfoChanged(std::string_view target, std::string_view url) {
  std::lock_guard lock(mutex_);
  auto it = awaiting_.find(target);
  // The flag lets one address through per page; empty and about:blank ones leave it unset, so a
  // later real address still counts.
  if (it == awaiting_.end() || it->second || url.empty() || url == "about:blank") return false;
  it->second = true;
  return true;
}

void PopupGate::Judged(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (auto it = awaiting_.find(target); it != awaiting_.end()) awaiting_.erase(it);
}

// The result depends on the type alone; holding the session is a side effect that OnDetached reads
// later.
bool PopupGate::OnAttached(std::string_view session, std::string_view target, std::string_view type) {
  std::lock_guard lock(mutex_);
  if (!session.empty() && (awaiting_.count(target) != 0 || closed_.count(target) != 0)) {
    held_sessions_.emplace(session);
  }
  return type == "shared_worker";
}

bool PopupGate::AddReleasing(std::string_view session, std::string_view target) {
  std::lock_guard lock(mutex_);
  if (session.empty() || awaiting_.count(target) == 0) return false;
  held_sessions_.emplace(session);
  releasing_[std::string(session)] = std::string(target);
  return true;
}

std::string PopupGate::ReleasingTarget(std::string_view session) const {
  std::lock_guard lock(mutex_);
  auto it = releasing_.find(session);
  return it == releasing_.end() ? std::string() : it->second;
}

std::string PopupGate::ReleasingSessionOf(std::string_view target) {
  std::lock_guard lock(mutex_);
  for (const auto& [session, page] : releasing_) {
    if (page == target) return session;
  }
  return {};
}

// False exactly once for a held session, as its entry is erased here.
bool PopupGate::OnDetached(std::string_view session) {
  std::lock_guard lock(mutex_);
  if (auto it = releasing_.find(session); it != releasing_.end()) releasing_.erase(it);
  auto it = held_sessions_.find(session);
  if (it == held_sessions_.end()) return true;
  held_sessions_.erase(it);
  return false;
}

bool PopupGate::OnDestroyed(std::string_view target) {
  std::lock_guard lock(mutex_);
  // The page may itself have been an opener, so its rate entry goes with it.
  if (auto it = rates_.find(target); it != rates_.end()) rates_.erase(it);
  if (auto it = awaiting_.find(target); it != awaiting_.end()) awaiting_.erase(it);
  auto it = closed_.find(target);
  if (it == closed_.end()) return true;
  closed_.erase(it);
  return false;
}

// closed_total_ is left alone, so the total runs on across resets.
void PopupGate::Reset() {
  std::lock_guard lock(mutex_);
  rates_.clear();
  awaiting_.clear();
  closed_.clear();
  held_sessions_.clear();
  releasing_.clear();
}

uint64_t PopupGate::closed_total() const {
  std::lock_guard lock(mutex_);
  return closed_total_;
}

}  // namespace kova::engine
