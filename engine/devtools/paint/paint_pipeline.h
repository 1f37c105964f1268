// From screencast frames to OnPaint.
//
// The connection threads hand each browser's frames (base64 PNG inside the received message) to
// Submit. A decode thread (one of a few; a browser keeps its own) turns the newest frame of a browser into BGRA, compares it with the
// previous one in tiles and, when something changed, stores the frame with the changed
// rectangles for delivery; frames that arrive while the decoder is behind replace the undecoded
// one (only the newest counts). Delivery to the UI thread is one posted task per browser at a
// time: rectangles of frames the UI has not taken yet are kept and handed over together with
// the newest frame, so nothing changed is ever left out of an OnPaint.
//
// Frame memory: each browser keeps one decoded frame (its previous one, which is also the
// frame the UI painted last once it has taken it). The buffers a decode writes into are shared
// by the browsers of one decode thread: a frame the UI no longer holds becomes a spare for the
// next decode of any of them, and spares beyond one per decode thread are released. The previous
// frame cannot be read back from the application instead: what it keeps is the view composed
// with a bar and popups, not the frame the engine sent, so rectangles diffed against it would
// not be exact.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/devtools/session/connection.h"
#include "engine/devtools/paint/frame_image.h"
#include "engine/devtools/session/task_queue.h"
#include "engine/devtools/paint/tile_diff.h"

namespace kova::engine {

// The paint state of one browser, shared by the connection thread, the decoder and the UI.
class PaintChannel {
 public:
  struct Delivery {
    std::shared_ptr<const FrameImage> frame;
    std::vector<PixelRect> rects;
  };
  // Called on the decode thread when a delivery became pending (at most once until Take).
  using Notify = std::function<void()>;
  explicit PaintChannel(Notify notify) : notify_(std::move(notify)) {}

  // UI thread: the pending frame and every rectangle since the last Take. Empty frame: none.
  Delivery Take();
  // Stops delivery (browser closed): later frames are dropped and the notification is released.
  void Stop();

 private:
  friend class PaintPipeline;
  std::mutex mutex_;
  Notify notify_;                   // guarded by mutex_
  bool stopped_ = false;            // guarded by mutex_
  MessagePtr undecoded_;            // guarded by mutex_
  double newest_timestamp_ = 0;     // guarded by mutex_: the newest accepted frame's, seconds
  bool decode_queued_ = false;      // guarded by mutex_
  Delivery pending_;                // guarded by mutex_
  bool delivery_posted_ = false;    // guarded by mutex_
  uint64_t takes_ = 0;              // guarded by mutex_: how many times the UI took
  int worker_ = -1;                 // guarded by mutex_: the decode thread it is given to

  // Decode thread only.
  std::shared_ptr<FrameImage> previous_;
  std::vector<PixelRect> rects_;   // the last frame's
  std::vector<PixelRect> unseen_;  // what pending_ held when it was last written
  std::vector<PixelRect> joined_;  // unseen_ with the new frame's, joined
  uint64_t takes_seen_ = 0;        // written under mutex_: takes_ when pending_ was written
};

class PaintPipeline {
 public:
  PaintPipeline();
  ~PaintPipeline();
  // Before Start: how many decode threads (at least 1). Each browser is decoded on one of them
  // (given in turn at its first frame), so its frames stay in order.
  void SetDecodeThreads(int count);
  void Start();
  void Stop();
  // Connection thread: a "Page.screencastFrame" event for channel. A frame taken before the
  // newest one accepted (its metadata.timestamp) is dropped: it would paint over a newer picture.
  void Submit(const std::shared_ptr<PaintChannel>& channel, MessagePtr frame);

  // Counters for the benchmarks (any thread).
  uint64_t frames_submitted() const { return frames_submitted_.load(std::memory_order_relaxed); }
  uint64_t frames_decoded() const { return frames_decoded_.load(); }
  uint64_t decode_ns() const { return decode_ns_.load(); }  // base64 + PNG + tile diff
  uint64_t base64_ns() const { return base64_ns_.load(); }
  uint64_t png_ns() const { return png_ns_.load(); }
  // Decoded frame buffers alive in this process (every pipeline's, held by anyone).
  static int64_t live_frame_buffers();

 private:
  struct Worker {
    TaskThread thread{-1};
    // Its thread only: one frame's PNG bytes, and the buffers no channel of this worker holds
    // as its previous frame (the UI may still hold some; the others are spares).
    std::vector<uint8_t> png;
    std::vector<std::shared_ptr<FrameImage>> released;
  };
  void Decode(const std::shared_ptr<PaintChannel>& channel, Worker& worker);
  // A buffer to decode into: a free one of the worker's buffers, else a new one.
  static std::shared_ptr<FrameImage> TakeBuffer(Worker& worker);

  std::vector<std::unique_ptr<Worker>> workers_;  // fixed while started
  std::atomic<uint32_t> next_worker_{0};
  std::atomic<uint64_t> frames_submitted_{0};
  std::atomic<uint64_t> frames_decoded_{0};
  std::atomic<uint64_t> decode_ns_{0};
  std::atomic<uint64_t> base64_ns_{0};
  std::atomic<uint64_t> png_ns_{0};
};

}  // namespace kova::engine
