#include "engine/devtools/session/frame.h"

#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/session/target_session.h"

namespace kova::engine {

CefRefPtr<CefFrame> FrameImpl::GetParent() {
  if (frames_->IsMain(id_)) return nullptr;
  FrameRecord record = frames_->Find(id_);
  if (record.parent_id.empty()) return nullptr;
  return new FrameImpl(browser_, frames_, record.parent_id);
}

void FrameImpl::LoadURL(const CefString& url) {
  if (!frames_->open()) return;
  if (frames_->IsMain(id_)) {
    frames_->NavigateMain(url.ToString());
    return;
  }
  if (auto session = frames_->Find(id_).session.lock()) {
    session->Send("Page.navigate", JsonObject().Str("url", url.ToString()).Str("frameId", id_).Done());
  }
}

// The protocol names a script by URL only: the start line is not passed on.
void FrameImpl::ExecuteJavaScript(const CefString& code, const CefString& script_url,
                                  int /*start_line*/) {
  if (!frames_->open()) return;
  FrameRecord record = frames_->Find(id_);
  auto session = record.session.lock();
  const bool main = frames_->IsMain(id_);
  if (!session || (!main && !record.context_id)) return;
  std::string expression = code.ToString();
  const std::string name = script_url.ToString();
  if (!name.empty() && name.find_first_of("\r\n") == std::string::npos) {
    expression += "\n//# sourceURL=" + name;
  }
  JsonObject params;
  params.Str("expression", expression);
  if (!main) params.Int("contextId", record.context_id);
  session->Send("Runtime.evaluate", params.Done());
}

}  // namespace kova::engine
