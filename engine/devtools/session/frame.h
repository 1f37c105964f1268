// The one frame class of the engine: a browser's frame as every callback hands it out (request
// callbacks, context callbacks, load errors, the browser's main frame). It names its frame by
// the browser's frame table, so two objects for one frame answer alike; the engine makes a new
// object each time one is handed out.
#pragma once

#include <memory>
#include <string>

#include "engine/cef_browser.h"
#include "engine/devtools/session/frame_table.h"

namespace kova::engine {

class FrameImpl : public CefFrame {
 public:
  FrameImpl(CefRefPtr<CefBrowser> browser, std::shared_ptr<FrameTable> frames, std::string frame_id)
      : browser_(std::move(browser)), frames_(std::move(frames)), id_(std::move(frame_id)) {}

  // Invalid once its browser closed or the frame was removed.
  bool IsValid() override { return frames_->open() && !frames_->Gone(id_); }
  bool IsMain() override { return frames_->IsMain(id_); }
  CefString GetURL() override { return frames_->Find(id_).url; }
  CefString GetName() override { return frames_->Find(id_).name; }
  int64_t GetIdentifier() override { return frames_->Identify(id_); }
  CefRefPtr<CefBrowser> GetBrowser() override { return browser_; }
  CefRefPtr<CefFrame> GetParent() override;
  // The main frame navigates through its browser (with the browser's checks); another frame
  // through the session that reports it.
  void LoadURL(const CefString& url) override;
  // The main frame runs the code in its page's current document; another frame in its current
  // document's context (nothing while it has none).
  void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) override;

  const std::string& frame_id() const { return id_; }

 private:
  // A frame keeps its browser alive; nothing keeps a frame, so there is no cycle.
  const CefRefPtr<CefBrowser> browser_;
  const std::shared_ptr<FrameTable> frames_;
  const std::string id_;
  IMPLEMENT_REFCOUNTING(FrameImpl);
};

}  // namespace kova::engine
