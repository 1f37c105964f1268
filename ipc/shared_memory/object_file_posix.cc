/*
 * Wraps POSIX file calls for named objects: an open that survives signals, and a removal that
 * first compares file identity.
 */
#include "ipc/shared_memory/object_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kova::ipc::shared_memory {

bool UnlinkIfSameFile(int fd, const std::string& path) {
  if (fd < 0 || path.empty()) return false;
  struct stat mine {}, named {};
  // lstat does not follow links, so a symlink placed at `path` never matches the open file.
  if (fstat(fd, &mine) != 0 || lstat(path.c_str(), &named) != 0) return false;
  if (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) return false;
  return unlink(path.c_str()) == 0;
}

int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace kova::ipc::shared_memory
