#include "scene/source_window.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/pixel_copy.h"
#include "proto/scene.pb.h"
#include "scene/rendezvous.h"
#include "scene/scene_messages.h"

namespace kova::scene {

void BufferRenderHelper::SetHeader(const ImageBufferHeader* header) {
  hasHeader_ = header != nullptr;
  header_ = header ? *header : ImageBufferHeader{};
}

// Keeps the pointer, not the pixels: the image must stay alive until EndPaint or another call
// replaces it.
void BufferRenderHelper::SetSource(const void* pixels, uint32_t stride, int64_t width,
                                   int64_t height) {
  sourcePixels_ = static_cast<const uint8_t*>(pixels);
  sourceStride_ = stride;
  sourceWidth_ = width;
  sourceHeight_ = height;
}

// Clipping one side moves the other side's corner by the same amount, so pixels stay aligned. With
// a 6 x 5 image and a buffer 4 wide, dst corner (-2, -3) and src {0, 0, 5, 6} become source corner
// (2, 3) and buffer corner (0, 0), and 3 rows of 3 pixels are copied.
void BufferRenderHelper::CopyRect(const SceneRect& dst, const SceneRect& src) {
  if (!lockedAddress_ || !sourcePixels_ || !hasHeader_) return;
  // Row advances go through CopyPixelRect's signed pitches.
  if (sourceStride_ > INT32_MAX || header_.pitch > INT32_MAX) return;
  // Subtracting INT32_MIN would overflow 32 bits, so all corners are widened before any
  // arithmetic.
  int64_t srcTop = src.top, srcLeft = src.left;
  const int64_t srcBottom = std::min<int64_t>(src.bottom, sourceHeight_);
  const int64_t srcRight = std::min<int64_t>(src.right, sourceWidth_);
  int64_t dstTop = dst.top, dstLeft = dst.left;
  // Clip to the source image, moving the destination corner along.
  if (srcTop < 0) {
    dstTop -= srcTop;
    srcTop = 0;
  }
  if (srcLeft < 0) {
    dstLeft -= srcLeft;
    srcLeft = 0;
  }
  // Clip to {0, 0, height, width} of the buffer, moving the source corner along.
  if (dstTop < 0) {
    srcTop -= dstTop;
    dstTop = 0;
  }
  if (dstLeft < 0) {
    srcLeft -= dstLeft;
    dstLeft = 0;
  }
  // What remains is the smaller of the source's rest and the buffer's rest: 5 source rows placed
  // at row 407 of 409 leave 2. An inverted rectangle, or one wholly outside, gives zero or less
  // and is dropped below.
  const int64_t rows = std::min<int64_t>(srcBottom - srcTop, int64_t{header_.height} - dstTop);
  const int64_t columns = std::min<int64_t>(srcRight - srcLeft, int64_t{header_.width} - dstLeft);
  if (rows <= 0 || columns <= 0) return;
  uint8_t* target = static_cast<uint8_t*>(lockedAddress_) + kImageBufferHeaderSize +
                    dstTop * int64_t{header_.pitch} + dstLeft * kImageBufferBytesPerPixel;
  const uint8_t* from =
      sourcePixels_ + srcTop * int64_t{sourceStride_} + srcLeft * kImageBufferBytesPerPixel;
  // Both pointers already stand on the first pixel to copy, so the rectangle carries only a size.
  // The casts hold because srcTop is never negative here and srcBottom never exceeds INT32_MAX.
  CopyPixelRect(target, from, static_cast<int32_t>(header_.pitch),
                static_cast<int32_t>(sourceStride_), 32, SceneRect{},
                SceneRect{0, 0, static_cast<int32_t>(rows), static_cast<int32_t>(columns)});
}

// The guid is read through connection_, as the parameter has been moved from by then. This relies
// on connection_ being declared before buffer_ in the class.
SourceWindowImpl::SourceWindowImpl(std::shared_ptr<RendezvousSlot> connection,
                                   const SceneRect& bounds, uint32_t windowId,
                                   std::function<void(uint32_t)> onClosed)
    : SourceWindow(bounds, windowId),
      connection_(std::move(connection)),
      onClosed_(std::move(onClosed)),
      buffer_(windowId, (connection_ && *connection_) ? (*connection_)->guid() : std::string(),
              false) {}

SourceWindowImpl::~SourceWindowImpl() { CloseWindow(); }

bool SourceWindowImpl::IsValid() { return connection_ && *connection_ && !closed_; }

// Dereferences the slot unchecked, so callers must have passed IsValid first.
void SourceWindowImpl::SendToHost(uint32_t messageId,
                                  const google::protobuf::MessageLite& message) {
  (*connection_)->Send(kSceneServiceId, messageId, message, 0);
}

void SourceWindowImpl::SetBounds(const SceneRect& bounds) {
  if (!IsValid()) return;
  bounds_ = bounds;
  SceneWindowUpdated message;
  message.set_top(bounds_.top);
  message.set_left(bounds_.left);
  message.set_bottom(bounds_.bottom);
  message.set_right(bounds_.right);
  message.set_window_id(windowId_);
  SendToHost(ToId(SceneMessageId::SceneWindowUpdated), message);
}

void SourceWindowImpl::Close() { CloseWindow(); }

void SourceWindowImpl::CloseWindow() {
  // Not through the virtual IsValid: the destructor runs this too.
  if (!SourceWindowImpl::IsValid()) return;
  if (renderHelper_.lockedAddress()) {
    buffer_.Unlock();
    renderHelper_.SetLockedAddress(nullptr);
  }
  buffer_.Release();
  renderHelper_.SetHeader(nullptr);
  SceneWindowDestroyed message;
  message.set_status(1);
  message.set_window_id(windowId_);
  SendToHost(ToId(SceneMessageId::SceneWindowDestroyed), message);
  if (onClosed_) onClosed_(windowId_);
  closed_ = true;
}

void SourceWindowImpl::CreateBuffer(const ImageBufferHeader& header) {
  if (!IsValid()) return;
  // A paint still holding the old buffer's mutex lets go of it first.
  if (renderHelper_.lockedAddress()) {
    buffer_.Unlock();
    renderHelper_.SetLockedAddress(nullptr);
  }
  // Dropped before anything can fail, so each early return below leaves CopyRect without a header
  // and later paints copy nothing.
  renderHelper_.SetHeader(nullptr);
  uint32_t size = 0;
  // A header of {8, 6, 40} gives 12 + 40 * 6 = 252 bytes; {800, 600, 3199} is refused because a
  // row needs 3200.
  if (!ComputeImageBufferSize(header, &size)) {
    // Sizes come from the host: a header describing no safe buffer makes none.
    buffer_.Release();
    return;
  }
  if (!buffer_.Allocate(size)) return;
  void* data = buffer_.Lock();
  if (!data) return;
  // The three words fill the 12 header bytes, and the pixels start right behind them.
  auto* words = static_cast<uint32_t*>(data);
  words[0] = header.width;
  words[1] = header.height;
  words[2] = header.pitch;
  buffer_.Unlock();
  // Taken from the caller's header, not read back from shared memory, which the host could have
  // changed.
  header_ = header;
  renderHelper_.SetHeader(&header_);
  // Announced only once the header is written and the mutex is free, so a host that reacts at once
  // finds a complete buffer.
  SceneBufferCreated message;
  message.set_size(static_cast<int32_t>(size));
  message.set_window_id(windowId_);
  SendToHost(ToId(SceneMessageId::SceneBufferCreated), message);
}

void SourceWindowImpl::SetCursor(int32_t cursor) {
  if (!IsValid()) return;
  CursorChanged message;
  message.set_cursor(cursor);
  message.set_window_id(windowId_);
  SendToHost(ToId(SceneMessageId::CursorChanged), message);
}

void SourceWindowImpl::BeginPaint(const void* sourcePixels, uint32_t sourceStride) {
  if (!IsValid()) return;
  // Without a size, the image is as wide as its stride and the caller vouches for its rows.
  renderHelper_.SetSource(sourcePixels, sourceStride, sourceStride / kImageBufferBytesPerPixel,
                          INT64_MAX);
  // If Lock gives null, the address stays null: Blit then copies nothing and EndPaint skips the
  // unlock but still sends its update.
  if (!renderHelper_.lockedAddress()) renderHelper_.SetLockedAddress(buffer_.Lock());
}

void SourceWindowImpl::BeginPaintWithSize(const void* sourcePixels, uint32_t sourceStride,
                                          uint32_t sourceWidth, uint32_t sourceHeight) {
  if (!IsValid()) return;
  // The width is capped by the stride, so a row never runs into the next: a stride of 24 bytes
  // allows 6 pixels even if the caller claims 10.
  renderHelper_.SetSource(sourcePixels, sourceStride,
                          std::min(sourceWidth, sourceStride / kImageBufferBytesPerPixel),
                          sourceHeight);
  // One hold per paint: a second BeginPaint before EndPaint does not lock again, so the
  // host is never left locked out.
  if (!renderHelper_.lockedAddress()) renderHelper_.SetLockedAddress(buffer_.Lock());
}

void SourceWindowImpl::Blit(const SceneRect& dst, const SceneRect& src) {
  if (!IsValid()) return;
  renderHelper_.CopyRect(dst, src);
  // Records dst as given, not the clipped area, and does so even when nothing was copied.
  AddDirtyRect(dst);
}

void SourceWindowImpl::EndPaint() {
  if (!IsValid()) return;
  // Unlocking comes before the message, so the host can lock the buffer as soon as it hears of the
  // update.
  if (renderHelper_.lockedAddress()) {
    buffer_.Unlock();
    renderHelper_.SetLockedAddress(nullptr);
  }
  // Forgets the image, so a Blit before the next BeginPaint cannot read pixels the caller may have
  // freed.
  renderHelper_.SetSource(nullptr, 0, 0, 0);
  TargetBufferUpdated message;
  message.set_status(1);
  message.set_window_id(windowId_);
  for (const SceneRect& rect : dirtyRects_) {
    RectType* out = message.add_dirty_rects();
    out->set_top(rect.top);
    out->set_left(rect.left);
    out->set_bottom(rect.bottom);
    out->set_right(rect.right);
  }
  dirtyRects_.clear();
  SendToHost(ToId(SceneMessageId::TargetBufferUpdated), message);
}

void* SourceWindowImpl::LockBuffer() {
  if (!IsValid()) return nullptr;
  // Clearing the source turns any Blit under this lock into a mere record. When the buffer is
  // already locked, the same address is returned without a second lock.
  renderHelper_.SetSource(nullptr, 0, 0, 0);
  if (!renderHelper_.lockedAddress()) renderHelper_.SetLockedAddress(buffer_.Lock());
  return renderHelper_.lockedAddress();
}

void SourceWindowImpl::AddDirtyRect(const SceneRect& rect) {
  if (!IsValid()) return;
  // Rectangles are neither merged nor clipped, and they wait here until EndPaint sends them.
  dirtyRects_.push_back(rect);
}

}  // namespace kova::scene
