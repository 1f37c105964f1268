// The page concern of a page session: navigation, loading and history of the main frame, the
// title, console messages, dialogs, the signals of the page script (cursor, status text,
// scroll, audio, caret) and a crashed renderer, reported to the browser's client handlers.
//
// State read by the browser's getters (address, loading, history flags) is written on the UI
// thread under state_mutex_, just before the matching callback; everything else is UI-thread
// state. Dialogs are answered on the connection thread so that no page waits for the UI.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "engine/devtools/session/frame_table.h"
#include "engine/devtools/session/target_session.h"

namespace kova::engine {

class PageEvents : public std::enable_shared_from_this<PageEvents> {
 public:
  // popup: the page was opened by another page (its history has no initial blank entry).
  // frames: the browser's frame table.
  PageEvents(std::shared_ptr<TargetSession> session, std::shared_ptr<FrameTable> frames, bool popup)
      : session_(std::move(session)), frames_(std::move(frames)), popup_(popup) {}

  // UI thread, while the session is set up: registers the events (before the session is routed
  // its events), then adds the title script.
  void Register();
  // UI thread, while a frame target of the page (a frame in a process of its own) is set up:
  // its console lines, dialogs and page script signals are reported like the page's own; the
  // page's address, loading, history and title stay the page session's.
  static std::shared_ptr<PageEvents> ForFrameTarget(std::shared_ptr<TargetSession> frame,
                                                    std::shared_ptr<FrameTable> frames);
  void AddTitleScript();

  void Navigate(const std::string& url);  // any thread
  void GoToOffset(int offset);            // any thread

  // Any thread.
  std::string url() const;
  bool loading() const;
  bool can_go_back() const;
  bool can_go_forward() const;
  bool has_document() const;

 private:
  // UI thread.
  void OnFrameNavigated(const MessagePtr& message);
  void OnNavigatedWithinDocument(const MessagePtr& message);
  void OnLoadingChanged(const MessagePtr& message);
  void OnLifecycleEvent(const MessagePtr& message);
  void OnRequestWillBeSent(const MessagePtr& message);
  void OnResponseReceived(const MessagePtr& message);
  void OnLoadingFinished(const MessagePtr& message);
  void OnLoadingFailed(const MessagePtr& message);
  void OnConsoleApiCalled(const MessagePtr& message);
  void OnExceptionThrown(const MessagePtr& message);
  void OnContextCreated(const MessagePtr& message);
  void OnContextDestroyed(const MessagePtr& message);
  void OnContextsCleared(const MessagePtr& message);
  void OnBindingCalled(const MessagePtr& message);
  void OnDialogOpening(const MessagePtr& message);
  void OnTargetCrashed(const MessagePtr& message);
  // Connection thread.
  bool AnswerDialog(const MessagePtr& message);

  void RefreshTitle();
  void OnTitle(std::string title);
  void UpdateHistory(bool notify_loading);
  int64_t FirstHistoryIndex(const rapidjson::Value& entries) const;
  void HandlePageSignal(std::string_view payload, int context_id);
  // A copy of a field guarded by state_mutex_, taken under it.
  template <typename T>
  T Locked(const T& field) const {
    std::lock_guard lock(state_mutex_);
    return field;
  }

  const std::shared_ptr<TargetSession> session_;
  const std::shared_ptr<FrameTable> frames_;
  const bool popup_;
  bool frame_target_ = false;  // fixed before Register: a frame target's, not the page's

  mutable std::mutex state_mutex_;
  std::string url_;               // guarded by state_mutex_
  bool loading_ = false;          // guarded by state_mutex_
  bool can_go_back_ = false;      // guarded by state_mutex_
  bool can_go_forward_ = false;   // guarded by state_mutex_
  bool has_document_ = false;     // guarded by state_mutex_

  // UI thread only.
  std::string title_;
  std::string main_loader_id_;
  bool main_is_error_page_ = false;
  std::map<std::string, int> status_by_loader_;
  std::map<std::string, std::string> document_request_url_;    // requestId -> URL
  std::map<std::string, std::string> document_request_frame_;  // requestId -> frameId
  std::map<int, bool> main_world_contexts_;                   // context id -> of the main frame
};

}  // namespace kova::engine
