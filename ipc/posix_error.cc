#include "ipc/posix_error.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kova::ipc {

std::string ErrorDescription(int code) {
  char buffer[256];
  // The GNU strerror_r answers a pointer that may or may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return "[" + std::to_string(code) + "]" + (text ? text : "");
}

int CloseDescriptor(int fd) {
  if (fd < 0) return 0;
  return close(fd) == 0 || errno == EINTR ? 0 : errno;
}

long PeerUidMismatch(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return -1;
  }
  return cred.uid == geteuid() ? 0 : static_cast<long>(cred.uid);
}

void SendQueue::Push(const void* data, unsigned long long size) {
  if (pendingStart_ > 0 && pendingStart_ >= pending_.size() / 2) {
    pending_.erase(0, pendingStart_);
    pendingStart_ = 0;
  }
  pending_.append(static_cast<const char*>(data), size);
  bytes_ += size;
}

void SendQueue::Clear() {
  pending_.clear();
  pending_.shrink_to_fit();
  pendingStart_ = 0;
  bytes_ = 0;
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
    const ssize_t n = send(fd, pending_.data() + pendingStart_, bytes_, MSG_NOSIGNAL);
    if (n > 0) {
      pendingStart_ += static_cast<size_t>(n);
      bytes_ -= static_cast<unsigned long long>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    const int error = n < 0 ? errno : EPIPE;
    Clear();
    return error;
  }
  if (bytes_ == 0) {
    pending_.clear();
    pendingStart_ = 0;
  }
  return 0;
}

}  // namespace kova::ipc
