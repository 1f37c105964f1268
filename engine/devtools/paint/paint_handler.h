// The paint concern of a page session: the view size the client asks for, the screencast at
// that size, frames handed to the decoder and their delivery as OnPaint.
//
// Threads: screencast frames arrive on the connection thread (acknowledged there at once, then
// decoded on the paint pipeline's thread); everything else runs on the UI thread.
#pragma once

#include <memory>
#include <string>

#include "engine/cef_browser.h"
#include "engine/devtools/paint/paint_pipeline.h"
#include "engine/devtools/session/target_session.h"

namespace kova::engine {

class PaintHandler : public std::enable_shared_from_this<PaintHandler> {
 public:
  // frame_rate: the browser settings' windowless frame rate (0: the engine's own).
  PaintHandler(std::shared_ptr<TargetSession> session, PaintPipeline& pipeline, int frame_rate);

  // UI thread, while the session is set up: registers the paint events.
  void Register();
  // UI thread: sets the view size and starts the screencast (restart: only if the size changed).
  void ApplyViewSize(bool restart);
  // UI thread: paints the last frame again, whole.
  void Invalidate();
  // UI thread: no more paints.
  void Stop();

 private:
  bool OnFrame(const MessagePtr& message);            // connection thread
  void OnFrameNavigated(const MessagePtr& message);   // UI thread
  void OnLifecycleEvent(const MessagePtr& message);   // UI thread
  void StartScreencast();
  void RestartScreencast();
  void Deliver();  // UI thread
  // The client's render handler, null while the session has no client or browser.
  CefRefPtr<CefRenderHandler> RenderHandler() const;

  const std::shared_ptr<TargetSession> session_;
  PaintPipeline& pipeline_;
  const int every_nth_frame_;
  std::shared_ptr<PaintChannel> channel_;

  // UI thread only.
  bool stopped_ = false;
  CefRect view_{0, 0, 0, 0};
  float scale_ = 1.0f;
  std::shared_ptr<const FrameImage> last_frame_;
  std::string main_loader_id_;
};

}  // namespace kova::engine
