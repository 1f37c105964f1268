// The zoom and audio state of a page session: applied to the documents of every frame at once
// and to every later document through a script registered for new documents (replaced whenever
// the state changes). Zoom is the top document's only: a frame's document is scaled with the
// element that holds it. Setters are safe on any thread; the script is updated on the UI thread.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/devtools/session/target_session.h"

namespace kova::engine {

class DisplayState : public std::enable_shared_from_this<DisplayState> {
 public:
  explicit DisplayState(std::shared_ptr<TargetSession> session) : session_(std::move(session)) {}

  // UI thread, while the session is set up: follows the page contexts of the frames.
  void Register();

  double zoom_level() const;
  void SetZoomLevel(double level);
  void SetAudioMuted(bool muted);
  void SetAudioVolume(double volume);

 private:
  void Update();  // UI thread
  void OnContextCreated(const MessagePtr& message);    // UI thread
  void OnContextDestroyed(const MessagePtr& message);  // UI thread
  void OnContextsCleared(const MessagePtr& message);   // UI thread

  const std::shared_ptr<TargetSession> session_;
  mutable std::mutex mutex_;
  double zoom_level_ = 0;  // guarded by mutex_
  bool muted_ = false;     // guarded by mutex_
  double volume_ = 1;      // guarded by mutex_
  std::string script_id_;  // UI thread
  std::set<int> frame_contexts_;  // UI thread: the engine's world of each frame's document
};

}  // namespace kova::engine
