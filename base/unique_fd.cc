#include "base/unique_fd.h"

#include <errno.h>
#include <unistd.h>

#include "base/check.h"

namespace kova {

int CloseFd(int fd) {
  if (fd < 0) return 0;
  return close(fd) == 0 || errno == EINTR ? 0 : errno;
}

void UniqueFd::reset(int fd) {
  // Taking the descriptor already owned would close it and keep the closed number.
  KOVA_CHECK_MSG(fd < 0 || fd != fd_, "a UniqueFd must not be reset to its own descriptor");
  const int old = fd_;
  fd_ = fd;
  CloseFd(old);
}

}  // namespace kova
