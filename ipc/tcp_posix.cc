#include "ipc/tcp_posix.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "ipc/posix_error.h"

namespace kova::ipc {
namespace {

void SetNoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

bool IsLoopbackAddress(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

TCPConnectionImpl::TCPConnectionImpl(UniqueFd acceptedFd) : fd_(std::move(acceptedFd)) {
  if (!fd_.valid() || !SetNonBlocking(fd_.get())) {
    status_ = "Invalid socket passed to connect";
    state_ = kConnectionError;
    return;
  }
  SetNoDelay(fd_.get());
  state_ = kConnectionConnecting;
}

TCPConnectionImpl::~TCPConnectionImpl() {
  if (fd_.valid()) shutdown(fd_.get(), SHUT_RDWR);
  CloseSocket();
}

void TCPConnectionImpl::CloseSocket() {
  fd_.reset();
  queue_.Clear();
}

bool TCPConnectionImpl::Connect(const char* uri) {
  if (state_ == kConnectionConnecting || state_ == kConnectionConnected) return false;
  // A socket of an earlier, failed attempt is closed rather than reused.
  CloseSocket();
  Uri parsed;
  if (!ParseUri(uri, &parsed)) {
    status_ = "Invalid URI";
    state_ = kConnectionError;
    return false;
  }
  port_ = parsed.port;
  fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) {
    status_ = "Creating socket";
    state_ = kConnectionError;
    return false;
  }
  SetNoDelay(fd_.get());
  host_ = parsed.host;
  if (host_.empty()) {
    status_ = "Empty hostname";
    state_ = kConnectionError;
    return false;
  }
  state_ = kConnectionConnecting;
  address_ = sockaddr_in{};
  address_.sin_family = AF_INET;
  address_.sin_port = htons(static_cast<uint16_t>(port_));
  int result = -1;
  if (port_ <= 65535 && inet_pton(AF_INET, host_.c_str(), &address_.sin_addr) == 1) {
    do {
      result = connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    } while (result != 0 && errno == EINTR);
  } else {
    errno = EINVAL;
  }
  if (result == 0) {
    state_ = kConnectionConnected;
  } else if (errno != EINPROGRESS && errno != EAGAIN) {
    // Still answered true: the endpoint sees the Error state and retries the connect.
    status_ = "Connecting to host, possibly retrying";
    state_ = kConnectionError;
  }
  return true;
}

void TCPConnectionImpl::Update() {
  if (state_ == kConnectionConnecting) {
    pollfd entry{fd_.get(), POLLOUT, 0};
    const int ready = poll(&entry, 1, 0);
    if (ready < 0) {
      if (errno != EINTR) state_ = kConnectionError;
      return;
    }
    if (ready == 0) return;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 ||
        (entry.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      state_ = kConnectionError;
      return;
    }
    state_ = kConnectionConnected;
    return;
  }
  if ((state_ == kConnectionConnected || state_ == kConnectionDisconnecting) && fd_.valid() &&
      !queue_.Empty()) {
    if (queue_.Flush(fd_.get()) != 0) state_ = kConnectionDisconnecting;
  }
}

uint32_t TCPConnectionImpl::Send(const void* data, uint64_t size) {
  if (state_ != kConnectionConnected && state_ != kConnectionDisconnecting) return 0;
  if (!fd_.valid()) {
    state_ = kConnectionError;
    return 0;
  }
  if (size == 0) return 0;
  if (!queue_.HasRoomFor(size)) {
    // Refused whole: the stream stays intact.
    status_ = "Send failed";
    return 0;
  }
  if (queue_.Write(fd_.get(), data, size) != 0) {
    state_ = kConnectionDisconnecting;
    return 0;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
}

uint32_t TCPConnectionImpl::Receive(void* buffer, uint64_t size) {
  if (state_ != kConnectionConnected && state_ != kConnectionDisconnecting) return 0;
  if (!fd_.valid()) {
    state_ = kConnectionError;
    return 0;
  }
  if (size == 0) return 0;
  for (;;) {
    const ssize_t n = recv(fd_.get(), buffer, std::min<uint64_t>(size, UINT32_MAX), 0);
    if (n > 0) return static_cast<uint32_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    state_ = kConnectionDisconnecting;
    return 0;
  }
}

void TCPConnectionImpl::Disconnect() {
  state_ = kConnectionDisconnecting;
  if (!fd_.valid()) {
    state_ = kConnectionError;
    return;
  }
  // A peer that already went away leaves the socket unconnected: that is a finished shutdown.
  if (shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    state_ = kConnectionError;
    return;
  }
  status_ = "Disconnected";
  CloseSocket();
  host_.clear();
  port_ = 0;
  address_ = sockaddr_in{};
  state_ = kConnectionDisconnected;
}

bool TCPConnectionImpl::GetSocket(int index, int* out) {
  if (index != 0 || !fd_.valid() || !out) return false;
  *out = fd_.get();
  return true;
}

TCPListenImpl::TCPListenImpl(const char* uri, const char* bindAddress) {
  if (!ParseUri(uri, &uri_) || uri_.port > 65535) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(uri_.port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bindAddress && inet_pton(AF_INET, bindAddress, &address.sin_addr) != 1) return;
  fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) return;
  const int one = 1;
  setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd_.get(), 8) != 0) {
    fd_.reset();
  }
}

TCPListenImpl::~TCPListenImpl() = default;

Connection* TCPListenImpl::Accept() {
  if (!fd_.valid()) return nullptr;
  for (;;) {
    UniqueFd fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.valid()) return new TCPConnectionImpl(std::move(fd));
    if (errno != EINTR && errno != ECONNABORTED) return nullptr;
  }
}

void TCPListenImpl::Release(Connection* connection) { delete connection; }

bool TCPListenImpl::GetSocket(int index, int* out) {
  if (index != 0 || !fd_.valid() || !out) return false;
  *out = fd_.get();
  return true;
}

}  // namespace kova::ipc
