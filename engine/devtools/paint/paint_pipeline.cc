#include "engine/devtools/paint/paint_pipeline.h"

#include "base/clock.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/paint/base64.h"
#include "engine/devtools/paint/png_decoder.h"

namespace kova::engine {
namespace {

// The time the engine took the frame (seconds since the epoch), 0 when the frame has none.
double FrameTimestamp(const InboundMessage& frame) {
  return JsonNum(JsonObj(frame.Params(), "metadata"), "timestamp");
}

// A step back of more than this is the clock being set, not a frame overtaken by a newer one.
constexpr double kClockStepSeconds = 5.0;

bool AcceptTimestamp(double timestamp, double* newest) {
  if (timestamp <= 0) return true;
  if (timestamp < *newest && *newest - timestamp < kClockStepSeconds) return false;
  *newest = timestamp;
  return true;
}

}  // namespace

PaintChannel::Delivery PaintChannel::Take() {
  std::lock_guard lock(mutex_);
  delivery_posted_ = false;
  Delivery out = std::move(pending_);
  pending_ = Delivery();
  return out;
}

void PaintChannel::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  undecoded_.reset();
  pending_ = Delivery();
  notify_ = nullptr;  // the notification holds its browser: this breaks the cycle
}

PaintPipeline::PaintPipeline() : thread_(-1) {}
PaintPipeline::~PaintPipeline() { Stop(); }
void PaintPipeline::Start() { thread_.Start(); }
void PaintPipeline::Stop() { thread_.Stop(); }

void PaintPipeline::Submit(const std::shared_ptr<PaintChannel>& channel, MessagePtr frame) {
  {
    std::lock_guard lock(channel->mutex_);
    if (channel->stopped_ || !AcceptTimestamp(FrameTimestamp(*frame), &channel->newest_timestamp_)) {
      return;
    }
    channel->undecoded_ = std::move(frame);
    if (channel->decode_queued_) return;
    channel->decode_queued_ = true;
  }
  thread_.queue().Post([this, channel] { Decode(channel); });
}

void PaintPipeline::Decode(const std::shared_ptr<PaintChannel>& channel) {
  MessagePtr message;
  {
    std::lock_guard lock(channel->mutex_);
    channel->decode_queued_ = false;
    message = std::move(channel->undecoded_);
    channel->undecoded_.reset();
  }
  if (!message) return;
  const uint64_t start = kova::GetMonotonicTimeNs();
  const rapidjson::Value* params = message->Params();
  if (!params) return;
  auto data = params->FindMember("data");
  if (data == params->MemberEnd() || !data->value.IsString()) return;
  if (!DecodeBase64({data->value.GetString(), data->value.GetStringLength()}, &channel->png_)) {
    return;
  }
  const uint64_t base64_done = kova::GetMonotonicTimeNs();
  base64_ns_.fetch_add(base64_done - start);
  // A frame buffer is reused once nobody else (the UI's last frame, a pending delivery) holds it.
  std::shared_ptr<FrameImage> next;
  for (auto& image : channel->pool_) {
    if (image.use_count() == 1 && image != channel->previous_) {
      next = image;
      break;
    }
  }
  if (!next) {
    next = std::make_shared<FrameImage>();
    if (channel->pool_.size() < 4) channel->pool_.push_back(next);
  }
  if (!DecodePngToBgra(channel->png_.data(), channel->png_.size(), next.get())) return;
  png_ns_.fetch_add(kova::GetMonotonicTimeNs() - base64_done);
  static const FrameImage kNone;
  channel->rects_.clear();
  DiffTiles(channel->previous_ ? *channel->previous_ : kNone, *next, &channel->rects_);
  channel->previous_ = next;
  frames_decoded_.fetch_add(1);
  decode_ns_.fetch_add(kova::GetMonotonicTimeNs() - start);
  if (channel->rects_.empty()) return;  // a frame without change paints nothing
  PaintChannel::Notify notify;
  {
    std::lock_guard lock(channel->mutex_);
    if (channel->stopped_) return;
    auto& pending = channel->pending_;
    // Rectangles of an undelivered frame of another size no longer describe the new one.
    if (pending.frame && (pending.frame->width != next->width ||
                          pending.frame->height != next->height)) {
      pending.rects.clear();
    }
    pending.rects.insert(pending.rects.end(), channel->rects_.begin(), channel->rects_.end());
    pending.frame = next;
    if (!channel->delivery_posted_) {
      channel->delivery_posted_ = true;
      notify = channel->notify_;
    }
  }
  if (notify) notify();
}

}  // namespace kova::engine
