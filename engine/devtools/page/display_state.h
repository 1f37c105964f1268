// The zoom and audio state of a page session: applied to the current document at once and to
// every later document through a script registered for new documents (replaced whenever the
// state changes). Setters are safe on any thread; the script is updated on the UI thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/devtools/session/target_session.h"

namespace kova::engine {

class DisplayState : public std::enable_shared_from_this<DisplayState> {
 public:
  explicit DisplayState(std::shared_ptr<TargetSession> session) : session_(std::move(session)) {}

  double zoom_level() const;
  void SetZoomLevel(double level);
  void SetAudioMuted(bool muted);
  void SetAudioVolume(double volume);

 private:
  void Update();  // UI thread

  const std::shared_ptr<TargetSession> session_;
  mutable std::mutex mutex_;
  double zoom_level_ = 0;  // guarded by mutex_
  bool muted_ = false;     // guarded by mutex_
  double volume_ = 1;      // guarded by mutex_
  std::string script_id_;  // UI thread
};

}  // namespace kova::engine
