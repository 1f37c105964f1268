#include "engine/devtools/paint/paint_pipeline.h"

#include <algorithm>

#include "base/clock.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/base64.h"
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

// Free buffers kept for the next decode besides the one it takes: enough that browsers decoded
// in turn reuse buffers instead of allocating a frame each time.
constexpr size_t kSpareBuffers = 1;

std::atomic<int64_t> gLiveFrameBuffers{0};

struct CountedFrame : FrameImage {
  CountedFrame() { gLiveFrameBuffers.fetch_add(1); }
  ~CountedFrame() { gLiveFrameBuffers.fetch_sub(1); }
  CountedFrame(const CountedFrame&) = delete;
  CountedFrame& operator=(const CountedFrame&) = delete;
};

}  // namespace

int64_t PaintPipeline::live_frame_buffers() { return gLiveFrameBuffers.load(); }

PaintChannel::Delivery PaintChannel::Take() {
  std::lock_guard lock(mutex_);
  delivery_posted_ = false;
  ++takes_;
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

PaintPipeline::PaintPipeline() { SetDecodeThreads(1); }
PaintPipeline::~PaintPipeline() { Stop(); }

void PaintPipeline::SetDecodeThreads(int count) {
  Stop();
  workers_.clear();
  for (int i = 0; i < std::max(count, 1); ++i) workers_.push_back(std::make_unique<Worker>());
}

void PaintPipeline::Start() {
  for (auto& worker : workers_) worker->thread.Start();
}

void PaintPipeline::Stop() {
  for (auto& worker : workers_) worker->thread.Stop();
}

void PaintPipeline::Submit(const std::shared_ptr<PaintChannel>& channel, MessagePtr frame) {
  frames_submitted_.fetch_add(1, std::memory_order_relaxed);
  Worker* worker = nullptr;
  {
    std::lock_guard lock(channel->mutex_);
    if (channel->stopped_ || !AcceptTimestamp(FrameTimestamp(*frame), &channel->newest_timestamp_)) {
      return;
    }
    channel->undecoded_ = std::move(frame);
    if (channel->decode_queued_) return;
    channel->decode_queued_ = true;
    if (channel->worker_ < 0) {
      channel->worker_ = static_cast<int>(next_worker_.fetch_add(1) % workers_.size());
    }
    worker = workers_[static_cast<size_t>(channel->worker_) % workers_.size()].get();
  }
  worker->thread.queue().Post([this, channel, worker] { Decode(channel, *worker); });
}

void PaintPipeline::Decode(const std::shared_ptr<PaintChannel>& channel, Worker& worker) {
  MessagePtr message;
  uint64_t takes = 0;
  {
    std::lock_guard lock(channel->mutex_);
    channel->decode_queued_ = false;
    message = std::move(channel->undecoded_);
    channel->undecoded_.reset();
    takes = channel->takes_;
  }
  if (!message) return;
  const uint64_t start = kova::GetMonotonicTimeNs();
  const rapidjson::Value* params = message->Params();
  if (!params) return;
  auto data = params->FindMember("data");
  if (data == params->MemberEnd() || !data->value.IsString()) return;
  std::vector<uint8_t>& png = worker.png;
  std::vector<std::shared_ptr<FrameImage>>& released = worker.released;
  if (!DecodeBase64({data->value.GetString(), data->value.GetStringLength()}, &png)) return;
  const uint64_t base64_done = kova::GetMonotonicTimeNs();
  base64_ns_.fetch_add(base64_done - start);
  std::shared_ptr<FrameImage> next = TakeBuffer(worker);
  if (!DecodePngToBgra(png.data(), png.size(), next.get())) {
    released.push_back(std::move(next));
    return;
  }
  png_ns_.fetch_add(kova::GetMonotonicTimeNs() - base64_done);
  static const FrameImage kNone;
  const FrameImage& previous = channel->previous_ ? *channel->previous_ : kNone;
  std::vector<PixelRect>& rects = channel->rects_;
  DiffTiles(previous, *next, &rects);
  decode_ns_.fetch_add(kova::GetMonotonicTimeNs() - start);
  // The rectangles handed over that the UI has not taken yet are joined with the new frame's
  // here, outside the channel's lock (the UI's Take waits on it). Once taken, or when the
  // frame has another size (its one rectangle covers it all), they no longer count.
  std::vector<PixelRect>& unseen = channel->unseen_;
  if (takes != channel->takes_seen_ || previous.width != next->width ||
      previous.height != next->height) {
    unseen.clear();
  }
  const bool changed = !rects.empty();
  bool joined = false;
  if (changed && !unseen.empty()) {
    channel->joined_ = unseen;
    channel->joined_.insert(channel->joined_.end(), rects.begin(), rects.end());
    // The frames the UI has not taken yet mostly changed the same places: copied once.
    MergeRects(&channel->joined_);
    joined = true;
  }
  if (channel->previous_) released.push_back(std::move(channel->previous_));
  channel->previous_ = next;
  PaintChannel::Notify notify;
  if (changed) {  // a frame without change paints nothing
    std::lock_guard lock(channel->mutex_);
    if (!channel->stopped_) {
      // A Take while this frame was decoded has taken what was handed over before it.
      joined = joined && channel->takes_ == channel->takes_seen_;
      channel->takes_seen_ = channel->takes_;
      channel->pending_.rects = joined ? channel->joined_ : rects;
      channel->pending_.frame = next;
      if (!channel->delivery_posted_) {
        channel->delivery_posted_ = true;
        notify = channel->notify_;
      }
    }
  }
  if (changed) {
    if (joined) {
      unseen.swap(channel->joined_);
    } else {
      unseen = rects;
    }
  }
  // Counted once its delivery is pending: whoever saw the count can take it.
  frames_decoded_.fetch_add(1);
  if (notify) notify();
}

std::shared_ptr<FrameImage> PaintPipeline::TakeBuffer(Worker& worker) {
  std::vector<std::shared_ptr<FrameImage>>& released_ = worker.released;
  // A released buffer is free once nobody else (the UI's last frame, a pending delivery, an
  // OnPaint in progress) holds it; only this thread hands out new references to it.
  std::shared_ptr<FrameImage> taken;
  size_t spares = 0;
  for (size_t i = 0; i < released_.size();) {
    if (released_[i].use_count() != 1) {
      ++i;
      continue;
    }
    if (!taken) {
      taken = std::move(released_[i]);
    } else if (spares < kSpareBuffers) {
      ++spares;
      ++i;
      continue;
    }
    released_[i] = std::move(released_.back());
    released_.pop_back();
  }
  return taken ? taken : std::make_shared<CountedFrame>();
}

}  // namespace kova::engine
