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

bool PeerIsUser(int fd, uid_t uid, long* peerUid) {
  *peerUid = -1;
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return false;
  }
  *peerUid = static_cast<long>(cred.uid);
  return cred.uid == uid;
}

}  // namespace kova::ipc
