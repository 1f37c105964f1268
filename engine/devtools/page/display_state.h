// The zoom and audio state of a page session: applied to the documents of every frame at once
// and to every later document through a script registered for new documents (replaced whenever
// the state changes). Zoom is the top document's only: a frame's document is scaled with the
// element that holds it. The page's frames in processes of their own follow the same state
// through their sessions (Follow). Setters are safe on any thread; the scripts are updated on
// the UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/devtools/session/target_session.h"

namespace kova::engine {

class DisplayState : public std::enable_shared_from_this<DisplayState> {
 public:
  explicit DisplayState(std::shared_ptr<TargetSession> session)
      : session_(std::move(session)), values_(std::make_shared<Values>()) {}

  // UI thread, while the session is set up: follows the page contexts of the frames.
  void Register();
  // UI thread, while frame (a frame target of the page, before it runs) is set up: its
  // documents take the state from now on, after the page script. Unfollow when it goes.
  void Follow(const std::shared_ptr<TargetSession>& frame);
  void Unfollow(const std::string& session_id);

  // Hands the top document's page script a command of the host (see page_script.h), from the
  // engine's world, so the page can neither send nor intercept it. `detail` is a JavaScript
  // string literal. Any thread; a document whose world is not known yet gets nothing.
  void SendCommand(const std::string& detail);

  double zoom_level() const;
  void SetZoomLevel(double level);
  void SetAudioMuted(bool muted);
  void SetAudioVolume(double volume);
  // Any thread: the host's focus, for the top document now (SendCommand) and for every document
  // of the page from its start, so a document loaded while the window has no focus starts without.
  void SetFocused(bool focused);

 private:
  struct Values {
    std::mutex mutex;
    double zoom_level = 0;  // guarded by mutex
    bool muted = false;     // guarded by mutex
    double volume = 1;      // guarded by mutex
    bool focused = true;    // guarded by mutex
  };
  DisplayState(std::shared_ptr<TargetSession> session, std::shared_ptr<Values> values)
      : session_(std::move(session)), values_(std::move(values)) {}
  void UpdateAll();  // UI thread: this session's documents and every follower's
  void Update();     // UI thread
  void RemoveScript(const std::string& id);  // UI thread
  void OnContextCreated(const MessagePtr& message);    // UI thread
  void OnContextDestroyed(const MessagePtr& message);  // UI thread
  void OnContextsCleared(const MessagePtr& message);   // UI thread

  const std::shared_ptr<TargetSession> session_;
  const std::shared_ptr<Values> values_;  // shared with the followers
  std::vector<std::shared_ptr<DisplayState>> followers_;  // UI thread
  std::string script_id_;      // UI thread: the script of the latest update, once it is known
  uint64_t script_serial_ = 0;  // UI thread: the latest update's
  std::set<int> frame_contexts_;  // UI thread: the engine's world of each frame's document
  int top_context_ = 0;  // UI thread: the engine's world of the main frame's document, or 0
};

}  // namespace kova::engine
