// The events of one target session by method name, and who takes each.
//
// Each handler of a session registers the event names it handles while the session is set up,
// before its first event can arrive; from then on the table is only read, from any thread,
// without a lock. A name may have several takers (a navigation matters to the page events, the
// contexts and the request control alike); they run in the order they registered. A taker on
// the connection thread answers whether it consumed the event: the first that does ends the
// event there. A taker on the UI thread sees every event no connection-thread taker consumed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/devtools/session/connection.h"

namespace kova::engine {

class EventTable {
 public:
  // Connection thread: must not block (post real work elsewhere). True: the event is consumed.
  using FastTaker = std::function<bool(const MessagePtr&)>;
  // UI thread.
  using Taker = std::function<void(const MessagePtr&)>;

  EventTable() = default;
  EventTable(const EventTable&) = delete;
  EventTable& operator=(const EventTable&) = delete;

  void OnConnectionThread(std::string_view method, FastTaker taker) {
    entries_[std::string(method)].fast.push_back(std::move(taker));
  }
  void OnUiThread(std::string_view method, Taker taker) {
    entries_[std::string(method)].ui.push_back(std::move(taker));
  }

  // A handler's member function as a taker. The table holds the handler weakly: a handler may
  // go before its session's last event has been dispatched, and a gone handler takes nothing.
  template <typename Owner>
  void OnConnectionThread(std::string_view method, const std::shared_ptr<Owner>& owner,
                          bool (Owner::*take)(const MessagePtr&)) {
    OnConnectionThread(method, [weak = std::weak_ptr<Owner>(owner), take](const MessagePtr& message) {
      auto self = weak.lock();
      return self && (self.get()->*take)(message);
    });
  }
  template <typename Owner>
  void OnUiThread(std::string_view method, const std::shared_ptr<Owner>& owner,
                  void (Owner::*take)(const MessagePtr&)) {
    OnUiThread(method, [weak = std::weak_ptr<Owner>(owner), take](const MessagePtr& message) {
      if (auto self = weak.lock()) (self.get()->*take)(message);
    });
  }

  // Connection thread. Runs the connection-thread takers of the event's method until one
  // consumes it; answers whether the UI-thread takers still have to see it.
  bool DispatchFast(const MessagePtr& message) const {
    const Entry* entry = Find(message->Method());
    if (!entry) return false;
    for (const FastTaker& taker : entry->fast) {
      if (taker(message)) return false;
    }
    return !entry->ui.empty();
  }
  // UI thread.
  void DispatchUi(const MessagePtr& message) const {
    if (const Entry* entry = Find(message->Method())) {
      for (const Taker& taker : entry->ui) taker(message);
    }
  }

  bool Handles(std::string_view method) const { return Find(method) != nullptr; }

 private:
  struct Entry {
    std::vector<FastTaker> fast;
    std::vector<Taker> ui;
  };
  const Entry* Find(std::string_view method) const {
    auto it = entries_.find(method);
    return it == entries_.end() ? nullptr : &it->second;
  }
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kova::engine
