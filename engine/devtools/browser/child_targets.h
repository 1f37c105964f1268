// The child targets of one browser's page: frames in processes of their own (other sites) and
// dedicated, shared and service workers. Every session of the browser (the page's, and each
// child's in turn) attaches its children automatically, each held before it runs; a child gets
// the handlers that apply to it (request control and cookie policy for all; page contexts for
// frames, with the page script, console and dialogs, and the page's audio state), then runs.
// Its frames belong to the browser's frame table.
//
// Threads: children are adopted and dropped on the UI thread (their events arrive there from
// the parent's session); Close drops them all when the browser closes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cef_app.h"
#include "engine/devtools/session/frame_table.h"
#include "engine/devtools/session/target_session.h"

namespace kova::engine {

class DisplayState;
class InputHandler;
class PageEvents;
class RequestInterceptor;
namespace v8internal {
class V8Session;
}

// What a frame target gets besides request control and contexts: the scripts every document
// of the browser runs first (the page script among them, with its binding), whether scripts
// run at all, the page's zoom and audio state to follow and the input handler to tell of focus.
struct FrameTargetSetup {
  std::vector<std::string> bindings;
  std::vector<std::string> scripts;
  bool script_execution_disabled = false;
  std::shared_ptr<DisplayState> display;
  std::shared_ptr<InputHandler> input;
};

class ChildTargets : public std::enable_shared_from_this<ChildTargets> {
 public:
  ChildTargets(std::shared_ptr<FrameTable> frames, CefRefPtr<CefApp> app, FrameTargetSetup setup)
      : frames_(std::move(frames)), app_(std::move(app)), setup_(std::move(setup)) {}

  // UI thread, while parent is set up (before its events are routed): takes its attach and
  // detach events.
  void Watch(const std::shared_ptr<TargetSession>& parent);
  // UI thread, once parent's handlers are in place: its children attach from now on.
  static void AutoAttach(const std::shared_ptr<TargetSession>& parent);
  // UI thread: every child goes (the browser closed).
  void Close();
  // UI thread: a shared worker the engine attached browser-wide and found this browser to be
  // its one judge (attached: the browser session's Target.attachedToTarget). It is adopted like
  // a child; when it cannot be (the browser is closing), it is closed, never let run.
  void AdoptSharedWorker(const MessagePtr& attached);
  // UI thread: a browser-wide session ended (Target.detachedFromTarget); nothing when it is not
  // one of this browser's.
  void Forget(std::string_view session_id);

 private:
  struct Child {
    std::shared_ptr<TargetSession> session;
    std::shared_ptr<RequestInterceptor> network;
    std::shared_ptr<v8internal::V8Session> v8;
    std::shared_ptr<PageEvents> page;
  };
  void OnAttached(const MessagePtr& message);
  // The child's handlers, then it runs; false when it cannot be adopted.
  bool Adopt(const MessagePtr& message);
  void OnDetached(const MessagePtr& message);
  void Drop(Child& child);
  void CloseTarget(const MessagePtr& attached);

  const std::shared_ptr<FrameTable> frames_;
  const CefRefPtr<CefApp> app_;
  const FrameTargetSetup setup_;
  std::weak_ptr<TargetSession> page_;    // the first session watched: the page's
  std::map<std::string, Child, std::less<>> children_;  // UI thread: by session id
  bool closed_ = false;                  // UI thread
};

}  // namespace kova::engine
