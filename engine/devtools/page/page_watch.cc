/*
 * A chain of delayed ticks keeps at most one probe unanswered and starts a browser check once it
 * is overdue. The serial ties each answer to its probe, and mutex_ guards the state shared by
 * ticks and answers. Callbacks hold weak pointers, so pending ones do not keep the watch alive.
 */
#include "engine/devtools/page/page_watch.h"

#include "base/clock.h"
#include "engine/devtools/json/json_writer.h"

namespace kova::engine {

void PageWatch::Start() { ScheduleTick(); }

void PageWatch::ScheduleTick() {
  std::weak_ptr<PageWatch> weak = shared_from_this();
  session_->Post(TID_IO, [weak] {
    if (auto watch = weak.lock()) watch->Tick();
  }, interval_ms_);
}

void PageWatch::Tick() {
  // Returning before ScheduleTick ends the chain for good.
  if (stopped_ || session_->closed()) return;
  const uint64_t now = kova::GetMonotonicTimeNs();
  std::weak_ptr<PageWatch> weak = shared_from_this();
  uint64_t probe = 0, check = 0;
  {
    std::lock_guard lock(mutex_);
    if (sent_ns_ == 0) {
      probe = ++serial_;
      sent_ns_ = now;
    } else if (!checking_ && now - sent_ns_ > static_cast<uint64_t>(hang_ms_) * 1000000) {
      checking_ = true;
      check = serial_;
    }
  }
  if (probe) {
    session_->Send("Runtime.evaluate", JsonObject().Str("expression", "0").Bool("silent", true).Done(),
                   [weak, probe](const CommandResult&) {
                     if (auto watch = weak.lock()) watch->Answered(probe);
                   });
  }
  if (check) {
    auto connection = session_->connection();
    if (connection) {
      connection->Send("Browser.getVersion", "", {}, [weak, check](const CommandResult& result) {
        auto watch = weak.lock();
        if (watch && result.ok) watch->BrowserAnswered(check);
      });
    }
  }
  ScheduleTick();
}

// Called for failed results too: an error is still an answer. Zeroing sent_ns_ lets the next tick
// send a new probe.
void PageWatch::Answered(uint64_t serial) {
  std::lock_guard lock(mutex_);
  if (serial == serial_) sent_ns_ = 0;
}

void PageWatch::BrowserAnswered(uint64_t serial) {
  {
    std::lock_guard lock(mutex_);
    checking_ = false;
    // The page answered meanwhile (or a later probe is out): not hung.
    if (serial != serial_ || sent_ns_ == 0) return;
  }
  // The exchange lets one caller through, so hung_ is posted at most once, and not after Stop.
  if (stopped_.exchange(true)) return;
  session_->Post(TID_UI, hung_);
}

}  // namespace kova::engine
