/*
 * Resolves a host and starts a non-blocking connect to one address at a time; a caller walks the
 * list from ResolveStream, waits for writability after kInProgress and then asks ConnectSucceeded.
 */
#include "engine/devtools/network/tcp_connect.h"

#include <sys/socket.h>

#include <cerrno>

namespace kova::engine {

AddressList ResolveStream(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return nullptr;
  return AddressList(found);
}

ConnectStart StartConnect(const addrinfo& address, UniqueFd* fd) {
  fd->reset(socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                   address.ai_protocol));
  if (!fd->valid()) return ConnectStart::kFailed;
  int rc;
  do {
    rc = connect(fd->get(), address.ai_addr, address.ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return ConnectStart::kConnected;
  if (errno == EINPROGRESS) return ConnectStart::kInProgress;
  fd->reset();
  return ConnectStart::kFailed;
}

bool ConnectSucceeded(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  // SO_ERROR holds the result of the finished attempt, 0 for success; reading it clears it, so ask
  // once per attempt.
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace kova::engine
