#include "ipc/send_queue.h"

#include <errno.h>
#include <sys/socket.h>

namespace kova::ipc {

void SendQueue::Push(const void* data, unsigned long long size) {
  if (size == 0) return;
  const char* bytes = static_cast<const char*>(data);
  if (!blocks_.empty() && blocks_.back().size() + size <= kBlockBytes) {
    blocks_.back().append(bytes, size);
  } else {
    std::string block;
    // Room to share the block with the small pushes that follow, without a reallocation.
    if (size < kBlockBytes) block.reserve(kBlockBytes);
    block.append(bytes, size);
    blocks_.push_back(std::move(block));
  }
  bytes_ += size;
}

void SendQueue::Clear() {
  std::deque<std::string>().swap(blocks_);
  frontOffset_ = 0;
  bytes_ = 0;
}

unsigned long long SendQueue::AllocatedBytes() const {
  unsigned long long total = 0;
  for (const std::string& block : blocks_) total += block.capacity();
  return total;
}

int SendQueue::Write(int fd, const void* data, unsigned long long size) {
  const auto* bytes = static_cast<const char*>(data);
  unsigned long long written = 0;
  while (bytes_ == 0 && written < size) {
    const ssize_t n = send(fd, bytes + written, size - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<unsigned long long>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return n < 0 ? errno : EPIPE;
    }
  }
  if (written < size) Push(bytes + written, size - written);
  return 0;
}

int SendQueue::Flush(int fd) {
  while (bytes_ > 0) {
    const std::string& front = blocks_.front();
    const ssize_t n =
        send(fd, front.data() + frontOffset_, front.size() - frontOffset_, MSG_NOSIGNAL);
    if (n > 0) {
      frontOffset_ += static_cast<size_t>(n);
      bytes_ -= static_cast<unsigned long long>(n);
      if (frontOffset_ == front.size()) {
        blocks_.pop_front();
        frontOffset_ = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    const int error = n < 0 ? errno : EPIPE;
    Clear();
    return error;
  }
  return 0;
}

}  // namespace kova::ipc
