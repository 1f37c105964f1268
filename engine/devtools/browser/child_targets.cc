/*
 * Adopts the targets that attach below a browser's page, equips each with a session and handlers,
 * and drops them when they detach or the browser closes. An attach event goes through OnAttached
 * to Adopt, which calls Watch and AutoAttach on the new child's own session, so grandchildren take
 * the same path into the same map, keyed by session id. A target that Adopt refuses is resumed
 * without handlers, or closed if it came through AdoptSharedWorker. The map and closed_ have no
 * lock, so everything here must stay on the UI thread.
 */
#include "engine/devtools/browser/child_targets.h"

#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/input/input_handler.h"
#include "engine/devtools/network/network_interceptor.h"
#include "engine/devtools/page/display_state.h"
#include "engine/devtools/page/page_events.h"
#include "engine/devtools/v8/v8_bridge.h"

namespace kova::engine {

void ChildTargets::Watch(const std::shared_ptr<TargetSession>& parent) {
  // Adopt calls Watch again for each child, so only the first call, with the page's session, may
  // set page_.
  if (page_.expired()) page_ = parent;
  EventTable& events = parent->events();
  events.OnUiThread("Target.attachedToTarget", shared_from_this(), &ChildTargets::OnAttached);
  events.OnUiThread("Target.detachedFromTarget", shared_from_this(), &ChildTargets::OnDetached);
}

void ChildTargets::AutoAttach(const std::shared_ptr<TargetSession>& parent) {
  // flatten puts child sessions on the same connection, told apart by session id; Adopt relies on
  // this when it builds a session from the connection and an id.
  parent->Send("Target.setAutoAttach", JsonObject()
                                           .Bool("autoAttach", true)
                                           .Bool("waitForDebuggerOnStart", true)
                                           .Bool("flatten", true)
                                           .Done());
}

void ChildTargets::OnAttached(const MessagePtr& message) {
  if (Adopt(message)) return;
  // Not ours to drive (or the browser is closing): let it run as it is.
  std::string_view session_id = JsonStr(message->Params(), "sessionId");
  std::shared_ptr<TargetSession> page = page_.lock();
  auto connection = page ? page->connection() : nullptr;
  // Auto-attach holds the target before it starts, so without this command a refused one would
  // hang. It has no TargetSession, hence the raw session id.
  if (connection && !session_id.empty()) {
    connection->Send("Runtime.runIfWaitingForDebugger", "", std::string(session_id));
  }
}

void ChildTargets::AdoptSharedWorker(const MessagePtr& attached) {
  if (Adopt(attached)) return;
  CloseTarget(attached);
}

void ChildTargets::CloseTarget(const MessagePtr& attached) {
  std::shared_ptr<TargetSession> page = page_.lock();
  auto connection = page ? page->connection() : nullptr;
  std::string_view target_id = JsonStr(JsonObj(attached->Params(), "targetInfo"), "targetId");
  if (connection && !target_id.empty()) {
    connection->CloseTarget(target_id);
  }
}

bool ChildTargets::Adopt(const MessagePtr& message) {
  const rapidjson::Value* params = message->Params();
  const rapidjson::Value* info = JsonObj(params, "targetInfo");
  std::string session_id(JsonStr(params, "sessionId"));
  std::string target_id(JsonStr(info, "targetId"));
  std::shared_ptr<TargetSession> page = page_.lock();
  if (session_id.empty() || !page) return false;
  const TargetKind kind = TargetKindFromType(JsonStr(info, "type"));
  auto connection = page->connection();
  // A session id already in the map is refused before anything is built, so a repeated event
  // cannot set up a second set of handlers.
  if (closed_ || !connection || kind == TargetKind::kPage || kind == TargetKind::kOther ||
      children_.count(session_id)) {
    return false;
  }
  Child child;
  // Host, browser, client and renderer come from the page's session even when the parent is itself
  // a child.
  child.session = std::make_shared<TargetSession>(page->host(), connection, session_id, target_id,
                                                  kind, page->browser(), page->client());
  child.session->set_renderer(page->renderer());
  // This reference goes null once child is moved into the map, so it must not be used after the
  // emplace below.
  const std::shared_ptr<TargetSession>& session = child.session;
  // Its handlers take their events before any can arrive; then its events are routed to it.
  child.network = RequestInterceptor::Attach(session, frames_);
  if (session->has_frames()) {
    child.v8 = V8AttachSession(session, frames_, app_);
    child.page = PageEvents::ForFrameTarget(session, frames_);
  }
  Watch(session);
  if (session->has_frames()) {
    // The target is still held here, so the settings and scripts are in place before its first
    // document runs.
    if (setup_.script_execution_disabled) {
      session->Send("Emulation.setScriptExecutionDisabled", JsonObject().Bool("value", true).Done());
    }
    // The page script first: the display state's script calls into it.
    for (const std::string& name : setup_.bindings) {
      session->Send("Runtime.addBinding", JsonObject().Str("name", name).Done());
    }
    for (const std::string& source : setup_.scripts) {
      // runImmediately also covers a document that already exists; otherwise the script would run
      // only in later ones.
      session->Send("Page.addScriptToEvaluateOnNewDocument",
                    JsonObject().Str("source", source).Bool("runImmediately", true).Done());
    }
    if (setup_.display) setup_.display->Follow(session);
    if (setup_.input) setup_.input->Watch(session);
  }
  page->host().AddSession(session);
  if (session->has_frames()) {
    // Runtime.enable reports contexts that already exist, so it must follow AddSession or those
    // events would have no session to go to.
    session->Send("Page.enable", "");
    session->Send("Runtime.enable", "");
    V8HoldNewDocuments(child.v8);
  }
  session->Send("Network.enable", "");
  // Sent before the child is released, so that targets it opens are caught from the first one on.
  AutoAttach(session);
  session->Send("Runtime.runIfWaitingForDebugger", "");
  children_.emplace(session_id, std::move(child));
  return true;
}

void ChildTargets::OnDetached(const MessagePtr& message) {
  Forget(JsonStr(message->Params(), "sessionId"));
}

void ChildTargets::Forget(std::string_view session_id) {
  auto it = children_.find(session_id);
  // Refused targets send detach events too; their ids are simply not found.
  if (it == children_.end()) return;
  Drop(it->second);
  children_.erase(it);
}

void ChildTargets::Drop(Child& child) {
  // A shared worker may outlive its judge's page: it ends with its judge rather than go on
  // with nobody to judge its requests.
  if (child.session->kind() == TargetKind::kSharedWorker) {
    if (auto connection = child.session->connection()) {
      connection->CloseTarget(child.session->target_id());
    }
  }
  // Routing ends first, so no new event is sent to handlers that are being detached; the session
  // closes last.
  child.session->host().RemoveSession(child.session->session_id());
  if (setup_.display && child.session->has_frames()) setup_.display->Unfollow(child.session->session_id());
  if (child.network) child.network->Detach();
  V8DetachSession(child.v8);
  child.session->Close();
}

void ChildTargets::Close() {
  // Set before the children go, so that an attach event still in the queue is refused by Adopt
  // instead of adding a child nobody would drop.
  closed_ = true;
  for (auto& [id, child] : children_) Drop(child);
  children_.clear();
}

}  // namespace kova::engine
