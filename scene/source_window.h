#pragma once

// Source windows: one rectangle of the host's target area that the source paints into its
// shared image buffer, announcing over the channel only what happened (creation, bounds, a new
// buffer, repainted rectangles, cursor, destruction).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/scene_rect.h"
#include "scene/image_buffer.h"
#include "scene/shared_image_buffer.h"

namespace google::protobuf {
class MessageLite;
}

namespace kova::scene {

class SceneRendezvous;

// The source's hold on its rendezvous, shared with its windows. The source empties it when it
// is destroyed, so a window that outlives its source turns inert instead of reaching freed
// memory.
using RendezvousSlot = std::unique_ptr<SceneRendezvous>;

// The base of every source window.
class Window {
 public:
  virtual ~Window() = default;
  // True while the window is not closed.
  virtual bool IsValid() { return !closed_; }

  const SceneRect& bounds() const { return bounds_; }
  uint32_t windowId() const { return windowId_; }
  bool closed() const { return closed_; }

 protected:
  Window(const SceneRect& bounds, uint32_t windowId) : bounds_(bounds), windowId_(windowId) {}

  SceneRect bounds_;
  uint32_t windowId_;
  bool closed_ = false;
};

// The scene source window interface. Every operation of a window that is not valid does and
// sends nothing. Main thread only.
class SourceWindow : public Window {
 public:
  // Stores the bounds and sends SceneWindowUpdated; the buffer stays.
  virtual void SetBounds(const SceneRect& bounds) = 0;
  // Releases the buffer, sends SceneWindowDestroyed and leaves the source's window map. A
  // second call does nothing.
  virtual void Close() = 0;
  // Replaces the image buffer by a new one for `header` and sends SceneBufferCreated. A header
  // whose size reaches 2^31 or whose pitch is shorter than width * 4 makes no buffer and sends
  // nothing; so does named memory that cannot be made or mapped. Later paints then copy
  // nothing.
  virtual void CreateBuffer(const ImageBufferHeader& header) = 0;
  // Sends CursorChanged (HostCursor codes).
  virtual void SetCursor(int32_t cursor) = 0;
  // Starts a paint from `sourcePixels` (32-bit pixels, `sourceStride` bytes from one row to the
  // next, rows from the top): locks the buffer against the host. The image must hold every row
  // the following Blits read; its width is taken as sourceStride / 4.
  virtual void BeginPaint(const void* sourcePixels, uint32_t sourceStride) = 0;
  // Copies the `src` rectangle of the paint's image so that its top-left corner lands on the
  // top-left corner of `dst` in the buffer (dst's size is not used), clipped to the buffer and
  // to the image, then records dst as repainted. Without a paint it only records dst.
  virtual void Blit(const SceneRect& dst, const SceneRect& src) = 0;
  // Unlocks the buffer when a paint or LockBuffer locked it, then sends one TargetBufferUpdated
  // with every recorded rectangle in recording order (possibly none) and forgets them.
  virtual void EndPaint() = 0;
  // Locks the buffer without a source image; answers its address (header first), or null when
  // the window is not valid or nothing is mapped. Must be followed by EndPaint.
  virtual void* LockBuffer() = 0;
  // Records a repainted rectangle for the next TargetBufferUpdated.
  virtual void AddDirtyRect(const SceneRect& rect) = 0;

 protected:
  using Window::Window;
};

// The copy of painted pixels into a window's buffer. It keeps its own copy of the header the
// window wrote: the buffer in shared memory can be rewritten by the host, so neither its pitch
// nor its size is ever read back.
class BufferRenderHelper {
 public:
  BufferRenderHelper() = default;
  virtual ~BufferRenderHelper() = default;

  // The header of the current buffer, or none (copies nothing) after a refused or failed one.
  void SetHeader(const ImageBufferHeader* header);
  // The image of the current paint; width and height bound what a copy reads from it
  // (INT64_MAX: the caller vouches for every row a copy reads).
  void SetSource(const void* pixels, uint32_t stride, int64_t width, int64_t height);
  void SetLockedAddress(void* address) { lockedAddress_ = address; }
  void* lockedAddress() const { return lockedAddress_; }

  // Copies src of the source image to dst's top-left corner in the locked buffer, clipped to
  // {0, 0, height, width} of the header and to the source image; offsets in 64 bits. Copies
  // nothing without a lock, a source image or a header.
  void CopyRect(const SceneRect& dst, const SceneRect& src);

 private:
  void* lockedAddress_ = nullptr;
  const uint8_t* sourcePixels_ = nullptr;
  uint32_t sourceStride_ = 0;
  int64_t sourceWidth_ = 0;
  int64_t sourceHeight_ = 0;
  bool hasHeader_ = false;
  ImageBufferHeader header_;
};

// The scene source's window. Made by the source (Source::CreateWindow); whoever receives it
// owns it, and the last release closes it.
class SourceWindowImpl : public SourceWindow {
 public:
  // `connection` is the source's slot; `onClosed` removes the id from the source's map.
  SourceWindowImpl(std::shared_ptr<RendezvousSlot> connection, const SceneRect& bounds,
                   uint32_t windowId, std::function<void(uint32_t)> onClosed);
  // Closes the window (this class's own Close) when it is still valid.
  ~SourceWindowImpl() override;

  SourceWindowImpl(const SourceWindowImpl&) = delete;
  SourceWindowImpl& operator=(const SourceWindowImpl&) = delete;

  // True while the source still holds its rendezvous and the window is not closed.
  bool IsValid() override;
  void SetBounds(const SceneRect& bounds) override;
  void Close() override;
  void CreateBuffer(const ImageBufferHeader& header) override;
  void SetCursor(int32_t cursor) override;
  void BeginPaint(const void* sourcePixels, uint32_t sourceStride) override;
  // BeginPaint with the source image's own size: copies never read outside width x height.
  virtual void BeginPaintWithSize(const void* sourcePixels, uint32_t sourceStride,
                                  uint32_t sourceWidth, uint32_t sourceHeight);
  void Blit(const SceneRect& dst, const SceneRect& src) override;
  void EndPaint() override;
  void* LockBuffer() override;
  void AddDirtyRect(const SceneRect& rect) override;

  const SharedImageBuffer& buffer() const { return buffer_; }
  const std::vector<SceneRect>& dirtyRects() const { return dirtyRects_; }

 protected:
  // Sends one message of the scene service through the source's current endpoint, request id
  // 0. For derived windows that send messages of their own.
  void SendToHost(uint32_t messageId, const google::protobuf::MessageLite& message);

 private:
  void CloseWindow();

  std::shared_ptr<RendezvousSlot> connection_;
  std::function<void(uint32_t)> onClosed_;
  std::vector<SceneRect> dirtyRects_;
  SharedImageBuffer buffer_;
  BufferRenderHelper renderHelper_;
  ImageBufferHeader header_;
};

}  // namespace kova::scene
