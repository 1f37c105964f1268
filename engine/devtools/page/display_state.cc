#include "engine/devtools/page/display_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/check.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/page/page_script.h"

namespace kova::engine {

void DisplayState::Register() {
  auto self = shared_from_this();
  EventTable& events = session_->events();
  events.OnUiThread("Runtime.executionContextCreated", self, &DisplayState::OnContextCreated);
  events.OnUiThread("Runtime.executionContextDestroyed", self, &DisplayState::OnContextDestroyed);
  events.OnUiThread("Runtime.executionContextsCleared", self, &DisplayState::OnContextsCleared);
  // The state is applied from a world of the engine's own in every document (the page's world
  // could intercept whatever runs there): created in every current and later document.
  session_->Send("Page.addScriptToEvaluateOnNewDocument",
                 JsonObject()
                     .Str("source", "0")
                     .Str("worldName", kPageControlWorld)
                     .Bool("runImmediately", true)
                     .Done());
}

void DisplayState::Follow(const std::shared_ptr<TargetSession>& frame) {
  std::shared_ptr<DisplayState> follower(new DisplayState(frame, values_));
  follower->Register();
  follower->Update();
  followers_.push_back(std::move(follower));
}

void DisplayState::Unfollow(const std::string& session_id) {
  std::erase_if(followers_, [&](const std::shared_ptr<DisplayState>& follower) {
    return follower->session_->session_id() == session_id;
  });
}

void DisplayState::UpdateAll() {
  Update();
  for (const auto& follower : followers_) follower->Update();
}

void DisplayState::OnContextCreated(const MessagePtr& message) {
  const rapidjson::Value* context = JsonObj(message->Params(), "context");
  if (JsonStr(context, "name") != kPageControlWorld) return;
  const int id = static_cast<int>(JsonNum(context, "id"));
  frame_contexts_.insert(id);
  // A page's main frame has the page target's id.
  if (JsonStr(JsonObj(context, "auxData"), "frameId") == session_->target_id()) top_context_ = id;
}

void DisplayState::OnContextDestroyed(const MessagePtr& message) {
  const int id = static_cast<int>(JsonNum(message->Params(), "executionContextId"));
  frame_contexts_.erase(id);
  if (id == top_context_) top_context_ = 0;
}

void DisplayState::OnContextsCleared(const MessagePtr& /*message*/) {
  frame_contexts_.clear();
  top_context_ = 0;
}

void DisplayState::SendCommand(const std::string& detail) {
  session_->Post(TID_UI, [self = shared_from_this(), detail] {
    if (self->top_context_ == 0) return;
    const std::string expression =
        "(function(){try{window.dispatchEvent(new CustomEvent('" + PageControlEvent() +
        "',{detail:" + detail + "}));}catch(e){}})();";
    self->session_->Send("Runtime.evaluate", JsonObject()
                                                 .Str("expression", expression)
                                                 .Int("contextId", self->top_context_)
                                                 .Done());
  });
}

double DisplayState::zoom_level() const {
  std::lock_guard lock(values_->mutex);
  return values_->zoom_level;
}

void DisplayState::SetZoomLevel(double level) {
  if (!std::isfinite(level)) return;
  {
    std::lock_guard lock(values_->mutex);
    values_->zoom_level = level;
  }
  if (session_->CurrentlyOn(TID_UI)) {
    UpdateAll();
  } else {
    session_->Post(TID_UI, [self = shared_from_this()] { self->UpdateAll(); });
  }
}

void DisplayState::SetAudioMuted(bool muted) {
  {
    std::lock_guard lock(values_->mutex);
    values_->muted = muted;
  }
  session_->Post(TID_UI, [self = shared_from_this()] { self->UpdateAll(); });
}

void DisplayState::SetAudioVolume(double volume) {
  if (!std::isfinite(volume)) return;
  {
    std::lock_guard lock(values_->mutex);
    values_->volume = std::clamp(volume, 0.0, 1.0);
  }
  session_->Post(TID_UI, [self = shared_from_this()] { self->UpdateAll(); });
}

void DisplayState::SetFocused(bool focused) {
  {
    std::lock_guard lock(values_->mutex);
    values_->focused = focused;
  }
  SendCommand(focused ? "'f1'" : "'f0'");
  session_->Post(TID_UI, [self = shared_from_this()] { self->UpdateAll(); });
}

void DisplayState::RemoveScript(const std::string& id) {
  session_->Send("Page.removeScriptToEvaluateOnNewDocument", JsonObject().Str("identifier", id).Done());
}

void DisplayState::Update() {
  double zoom, volume;
  bool muted, focused;
  {
    std::lock_guard lock(values_->mutex);
    zoom = std::pow(1.2, values_->zoom_level);
    volume = values_->volume;
    muted = values_->muted;
    focused = values_->focused;
  }
  // In a new document this runs before the page script listens: the state goes again after
  // the current task and once the document is parsed (media parsed before then may start
  // unmuted until the second one).
  char source[1024];
  const int length = std::snprintf(source, sizeof source,
                "(function(){try{var z=%.6f;var t=false;try{t=window.top===window;}catch(e){}"
                "var r=function(){var e=document.documentElement;"
                "if(e)e.style.zoom=(z===1?'':String(z));};"
                "if(!t){}else if(document.documentElement)r();"
                "else document.addEventListener('DOMContentLoaded',r,{once:true});"
                "var d=function(v){window.dispatchEvent(new CustomEvent('%s',{detail:v}));};"
                "var s=function(){d(%.4f);%s};s();setTimeout(s,0);"
                "if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',s,{once:true});"
                "}catch(e){}})();",
                zoom, PageControlEvent().c_str(), muted ? -1.0 - volume : volume,
                focused ? "" : "d('f0');");
  // The text always fits (a double prints at most 309 integer digits); a cut one would do nothing.
  KOVA_CHECK(length > 0 && static_cast<size_t>(length) < sizeof source);
  // One script stays registered, the latest: the one before it goes now when its identifier
  // is known, else as soon as its answer arrives (a later update has overtaken it then).
  if (!script_id_.empty()) RemoveScript(script_id_);
  script_id_.clear();
  const uint64_t serial = ++script_serial_;
  auto self = shared_from_this();
  session_->Send("Page.addScriptToEvaluateOnNewDocument",
                 JsonObject().Str("source", source).Str("worldName", kPageControlWorld).Done(),
                 [self, serial](const CommandResult& result) {
                   std::string id(JsonStr(result.Result(), "identifier"));
                   if (id.empty()) return;
                   self->session_->Post(TID_UI, [self, serial, id] {
                     if (serial == self->script_serial_) {
                       self->script_id_ = id;
                     } else {
                       self->RemoveScript(id);
                     }
                   });
                 });
  // Every frame's current document, in the engine's world (never the page's: the expression
  // names the event type); a document whose world is not known yet gets the state from the
  // script above when it starts.
  for (int context : frame_contexts_) {
    session_->Send("Runtime.evaluate",
                   JsonObject().Str("expression", source).Int("contextId", context).Done());
  }
}

}  // namespace kova::engine
