#include "engine/devtools/page/display_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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

void DisplayState::OnContextCreated(const MessagePtr& message) {
  const rapidjson::Value* context = JsonObj(message->Params(), "context");
  if (JsonStr(context, "name") != kPageControlWorld) return;
  frame_contexts_.insert(static_cast<int>(JsonNum(context, "id")));
}

void DisplayState::OnContextDestroyed(const MessagePtr& message) {
  frame_contexts_.erase(static_cast<int>(JsonNum(message->Params(), "executionContextId")));
}

void DisplayState::OnContextsCleared(const MessagePtr& /*message*/) { frame_contexts_.clear(); }

double DisplayState::zoom_level() const {
  std::lock_guard lock(mutex_);
  return zoom_level_;
}

void DisplayState::SetZoomLevel(double level) {
  if (!std::isfinite(level)) return;
  {
    std::lock_guard lock(mutex_);
    zoom_level_ = level;
  }
  if (session_->CurrentlyOn(TID_UI)) {
    Update();
  } else {
    session_->Post(TID_UI, [self = shared_from_this()] { self->Update(); });
  }
}

void DisplayState::SetAudioMuted(bool muted) {
  {
    std::lock_guard lock(mutex_);
    muted_ = muted;
  }
  session_->Post(TID_UI, [self = shared_from_this()] { self->Update(); });
}

void DisplayState::SetAudioVolume(double volume) {
  if (!std::isfinite(volume)) return;
  {
    std::lock_guard lock(mutex_);
    volume_ = std::clamp(volume, 0.0, 1.0);
  }
  session_->Post(TID_UI, [self = shared_from_this()] { self->Update(); });
}

void DisplayState::Update() {
  double zoom, volume;
  bool muted;
  {
    std::lock_guard lock(mutex_);
    zoom = std::pow(1.2, zoom_level_);
    volume = volume_;
    muted = muted_;
  }
  char source[512];
  std::snprintf(source, sizeof source,
                "(function(){try{var z=%.6f;var t=false;try{t=window.top===window;}catch(e){}"
                "var r=function(){var e=document.documentElement;"
                "if(e)e.style.zoom=(z===1?'':String(z));};"
                "if(!t){}else if(document.documentElement)r();"
                "else document.addEventListener('DOMContentLoaded',r,{once:true});"
                "window.dispatchEvent(new CustomEvent('%s',{detail:%.4f}));}catch(e){}})();",
                zoom, PageControlEvent().c_str(), muted ? -1.0 - volume : volume);
  if (!script_id_.empty()) {
    session_->Send("Page.removeScriptToEvaluateOnNewDocument",
                   JsonObject().Str("identifier", script_id_).Done());
    script_id_.clear();
  }
  auto self = shared_from_this();
  session_->Send("Page.addScriptToEvaluateOnNewDocument",
                 JsonObject().Str("source", source).Str("worldName", kPageControlWorld).Done(),
                 [self](const CommandResult& result) {
                   std::string id(JsonStr(result.Result(), "identifier"));
                   self->session_->Post(TID_UI, [self, id] { self->script_id_ = id; });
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
