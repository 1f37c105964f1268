// What of Chromium's browser-level target events about pages opened by pages reaches the UI
// thread. A page that calls window.open in a loop makes Chromium report each new page several
// times over (created, info changes, the held and the releasing attachments and their
// detachments, destroyed); posted one task each, they queue ahead of every other window's work.
// The gate, asked on the connection thread, lets through what the UI thread acts on:
//  - a page's new page, at most kPopupsPerSecond a second for one opener; the surplus is closed
//    at once, unjudged, and counted (the host hears of at most 20 such pages a window a second
//    and a window keeps at most a few without an address, so the surplus is what the window
//    would drop anyway);
//  - of a new page's info changes, the first with its address, while its judgement waits;
//  - attachments of shared workers only (they wait for a judge);
//  - detachments and destructions, except those of the sessions that held a new page before
//    its judgement and of the pages the gate closed itself.
// A new page awaiting judgement runs through a releasing session of its own that pauses every
// request of it: the address of its first navigation is taken from there and the request
// failed, so nothing of it reaches the network before it is judged.
// Thread-safe; the time is passed in (milliseconds, monotonic).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace kova::engine {

inline constexpr int kPopupsPerSecond = 40;

class PopupGate {
 public:
  enum class Created { kIgnore, kJudge, kClose };
  struct Surplus {
    std::string opener;
    uint64_t closed = 0;  // closed in the burst that ended; 0 when a burst starts
  };

  // A new page target whose opener is one of ours (`ours`); kIgnore for anything else. On
  // kClose, *burst (when not null) tells the start or end of a burst of surplus pages.
  Created OnCreated(std::string_view target, std::string_view opener, bool ours, int64_t now_ms,
                    Surplus* burst = nullptr);
  // Whether an info change goes to the UI thread: the first with an address of a page that
  // waits for its judgement.
  bool OnInfoChanged(std::string_view target, std::string_view url);
  // The UI thread judges the page now (with or without its address): later attachments of it
  // are the engine's own.
  void Judged(std::string_view target);
  // A browser-level attachment; true when the UI thread takes it (a shared worker's).
  bool OnAttached(std::string_view session, std::string_view target, std::string_view type);
  // The session that lets a new page run while it awaits judgement (its requests pause there);
  // false when the page was judged already (the session is then only let go).
  bool AddReleasing(std::string_view session, std::string_view target);
  // The page a releasing session belongs to, or empty; kept until the session detaches.
  std::string ReleasingTarget(std::string_view session) const;
  // The releasing session of `target` (to detach once it is judged), or empty.
  std::string ReleasingSessionOf(std::string_view target);
  // Whether a detachment of `session` goes to the UI thread.
  bool OnDetached(std::string_view session);
  // Whether a destruction or crash of `target` goes to the UI thread.
  bool OnDestroyed(std::string_view target);
  // The connection changed: everything known is forgotten.
  void Reset();
  uint64_t closed_total() const;

 private:
  // One opener's second. A burst is a run of seconds each with surplus.
  struct Rate {
    int64_t start_ms = 0;
    int count = 0;
    uint64_t closed_this_second = 0;
    uint64_t closed_in_burst = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Rate, std::less<>> rates_;     // opener -> this second
  std::map<std::string, bool, std::less<>> awaiting_;  // new pages before their judgement ->
                                                       // whether their address went on
  std::set<std::string, std::less<>> closed_;          // pages the gate closed
  std::set<std::string, std::less<>> held_sessions_;   // sessions of pages before judgement
  std::map<std::string, std::string, std::less<>> releasing_;  // releasing session -> page
  uint64_t closed_total_ = 0;
};

}  // namespace kova::engine
