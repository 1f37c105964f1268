#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace kova::ipc {

// Byte queue of the send side: what a non-blocking socket did not take, in order. Bounded by
// kMaxQueuedBytes so that a peer that stops reading cannot grow our memory without limit. The
// bytes are kept in blocks that are never reallocated, so the memory held stays close to the
// bytes queued, also at the cap (one growing buffer would double its capacity and, while it
// grows, hold the old copy beside the new one).
class SendQueue {
 public:
  static constexpr unsigned long long kMaxQueuedBytes = 256ull << 20;

  bool Empty() const { return bytes_ == 0; }
  unsigned long long Bytes() const { return bytes_; }
  bool HasRoomFor(unsigned long long size) const { return size <= kMaxQueuedBytes - bytes_; }
  void Push(const void* data, unsigned long long size);
  void Clear();
  // Bytes the queue's blocks have allocated (at least Bytes()).
  unsigned long long AllocatedBytes() const;

  // Sends `data` in order behind what is queued: written at once while nothing is queued, until
  // the socket would block; the rest is queued. Answers 0, or the errno of a failed write (the
  // stream is then broken and nothing is queued). The caller checks HasRoomFor first.
  int Write(int fd, const void* data, unsigned long long size);

  // Writes queued bytes to `fd` until the socket would block. Answers 0, or the errno of a
  // failed write; then the queue is dropped, since the stream cannot be resumed.
  int Flush(int fd);

 private:
  // Small pushes share a block up to this size; a larger push is a block of its own.
  static constexpr size_t kBlockBytes = 64 * 1024;

  std::deque<std::string> blocks_;  // queued bytes, the first block from frontOffset_ on
  size_t frontOffset_ = 0;
  unsigned long long bytes_ = 0;
};

}  // namespace kova::ipc
