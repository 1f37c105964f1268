#pragma once

#include <sys/types.h>

#include <string>

namespace kova::ipc::shared_memory {

// Removes the name `path` only while it still refers to the file open as `fd` (same device and
// inode), so that an object never removes a successor's file of the same name. True when
// removed.
bool UnlinkIfSameFile(int fd, const std::string& path);

// open(2) retried on EINTR; O_CLOEXEC is always added. -1 with errno set on failure.
int OpenRetrying(const char* path, int flags, mode_t mode = 0);

}  // namespace kova::ipc::shared_memory
