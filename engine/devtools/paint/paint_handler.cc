#include "engine/devtools/paint/paint_handler.h"

#include <algorithm>
#include <cmath>

#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"

namespace kova::engine {
namespace {

// The engine composes at 60 frames per second; a lower rate takes every n-th frame.
int EveryNthFrame(int frame_rate) {
  if (frame_rate <= 0 || frame_rate >= 60) return 1;
  return std::clamp(static_cast<int>(std::lround(60.0 / frame_rate)), 1, 60);
}

}  // namespace

PaintHandler::PaintHandler(std::shared_ptr<TargetSession> session, PaintPipeline& pipeline,
                           int frame_rate)
    : session_(std::move(session)), pipeline_(pipeline), every_nth_frame_(EveryNthFrame(frame_rate)) {}

void PaintHandler::Register() {
  std::weak_ptr<PaintHandler> weak = weak_from_this();
  channel_ = std::make_shared<PaintChannel>([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->session_->Post(TID_UI, [self] { self->Deliver(); });
  });
  EventTable& events = session_->events();
  events.OnConnectionThread("Page.screencastFrame", shared_from_this(), &PaintHandler::OnFrame);
  events.OnUiThread("Page.frameNavigated", shared_from_this(), &PaintHandler::OnFrameNavigated);
  events.OnUiThread("Page.lifecycleEvent", shared_from_this(), &PaintHandler::OnLifecycleEvent);
}

bool PaintHandler::OnFrame(const MessagePtr& message) {
  // Acknowledged at once: the engine sends the next frame only after the acknowledgement.
  session_->Send("Page.screencastFrameAck",
                 JsonObject()
                     .Int("sessionId", static_cast<int64_t>(JsonNum(message->Params(), "sessionId")))
                     .Done());
  pipeline_.Submit(channel_, message);
  return true;
}

void PaintHandler::OnFrameNavigated(const MessagePtr& message) {
  const rapidjson::Value* frame = JsonObj(message->Params(), "frame");
  if (JsonHas(frame, "parentId") || JsonStr(frame, "id") != session_->target_id()) return;
  main_loader_id_ = std::string(JsonStr(frame, "loaderId"));
}

void PaintHandler::OnLifecycleEvent(const MessagePtr& message) {
  const rapidjson::Value* params = message->Params();
  if (JsonStr(params, "frameId") != session_->target_id()) return;
  // The engine hands the screencast over to a new document's frame host on its own, but not
  // always: under load it now and then sends no frame again after the change, and a restart
  // asked for while the commit is under way (a resize as the document starts) is refused for
  // the page being left. Restarted once the new document is parsed, when it is the engine's
  // active page, it paints; an unchanged frame costs one decode and paints nothing.
  if (JsonStr(params, "name") == "DOMContentLoaded" &&
      JsonStr(params, "loaderId") == main_loader_id_) {
    RestartScreencast();
  }
}

void PaintHandler::ApplyViewSize(bool restart) {
  if (stopped_) return;
  CefRect view(0, 0, 1024, 768);
  CefScreenInfo screen;
  CefRefPtr<CefBrowser> browser = session_->browser();
  if (CefRefPtr<CefRenderHandler> render = RenderHandler()) {
    CefRect asked;
    if (render->GetViewRect(browser, asked)) view = asked;
    CefScreenInfo info;
    if (render->GetScreenInfo(browser, info)) screen = info;
  }
  view.width = std::max(1, view.width);
  view.height = std::max(1, view.height);
  float scale = screen.device_scale_factor >= 1.0f && screen.device_scale_factor <= 8.0f
                    ? screen.device_scale_factor
                    : 1.0f;
  if (restart && view.width == view_.width && view.height == view_.height && scale == scale_) {
    return;
  }
  view_ = view;
  scale_ = scale;
  session_->Send("Emulation.setDeviceMetricsOverride", JsonObject()
                                                           .Int("width", view.width)
                                                           .Int("height", view.height)
                                                           .Num("deviceScaleFactor", scale)
                                                           .Bool("mobile", false)
                                                           .Done());
  if (restart) {
    RestartScreencast();
  } else {
    StartScreencast();
  }
}

void PaintHandler::StartScreencast() {
  session_->Send("Page.startScreencast", JsonObject()
                                             .Str("format", "png")
                                             .Int("everyNthFrame", every_nth_frame_)
                                             .Int("maxWidth", view_.width)
                                             .Int("maxHeight", view_.height)
                                             // The engine drops frames produced while one is
                                             // unacknowledged and may deliver the rest out of
                                             // order: with one frame in flight and the last
                                             // frame of every burst sent, the final picture of
                                             // an animation always arrives, after the older ones.
                                             .Int("maxFramesInFlight", 1)
                                             .Bool("sendLastFrame", true)
                                             .Done());
}

void PaintHandler::RestartScreencast() {
  session_->Send("Page.stopScreencast", "");
  StartScreencast();
}

CefRefPtr<CefRenderHandler> PaintHandler::RenderHandler() const {
  CefRefPtr<CefClient> client = session_->client();
  return client && session_->browser() ? client->GetRenderHandler() : nullptr;
}

void PaintHandler::Deliver() {
  PaintChannel::Delivery delivery = channel_->Take();
  if (!delivery.frame || stopped_) return;
  last_frame_ = delivery.frame;
  CefRefPtr<CefRenderHandler> render = RenderHandler();
  if (!render) return;
  CefRefPtr<CefBrowser> browser = session_->browser();
  RectList rects;
  rects.reserve(delivery.rects.size());
  for (const PixelRect& r : delivery.rects) rects.emplace_back(r.x, r.y, r.width, r.height);
  const FrameImage& frame = *delivery.frame;
  render->OnPaint(browser, PET_VIEW, rects, frame.bgra.data(), frame.width, frame.height);
}

void PaintHandler::Invalidate() {
  if (!last_frame_ || stopped_) return;
  CefRefPtr<CefRenderHandler> render = RenderHandler();
  if (!render) return;
  CefRefPtr<CefBrowser> browser = session_->browser();
  const FrameImage& frame = *last_frame_;
  render->OnPaint(browser, PET_VIEW, RectList{CefRect(0, 0, frame.width, frame.height)},
                  frame.bgra.data(), frame.width, frame.height);
}

void PaintHandler::Stop() {
  stopped_ = true;
  if (channel_) channel_->Stop();
  last_frame_.reset();
}

}  // namespace kova::engine
