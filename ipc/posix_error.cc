#include "ipc/posix_error.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace kova::ipc {

std::string ErrorDescription(int code) {
  char buffer[256];
  // The GNU strerror_r answers a pointer that may or may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return "[" + std::to_string(code) + "]" + (text ? text : "");
}

int CloseDescriptor(int fd) { return CloseFd(fd); }

long PeerUidMismatch(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return -1;
  }
  return cred.uid == geteuid() ? 0 : static_cast<long>(cred.uid);
}

}  // namespace kova::ipc
