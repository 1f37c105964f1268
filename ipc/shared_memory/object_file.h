#pragma once

#include <string>

namespace kova::ipc::shared_memory {

// Removes the name `path` only while it still refers to the file open as `fd` (same device and
// inode), so that an object never removes a successor's file of the same name. True when
// removed.
bool UnlinkIfSameFile(int fd, const std::string& path);

}  // namespace kova::ipc::shared_memory
