/*
 * Turns a kind and a name into a path below a private per-user directory, creating missing
 * directories on the way. Nothing is cached: each lookup reads the environment and checks the
 * directories again, and an empty string reports failure.
 */
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/runtime_directory.h"

namespace kova::ipc {
namespace {

constexpr size_t kMaxSocketPath = 108;

// Creates `path` 0700 if missing, then accepts it only as our own private directory.
bool EnsurePrivateDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat looks at a symlink itself, so a link fails S_ISDIR. Mode 0750 is refused too, as 0750 &
  // 077 leaves 050.
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string RuntimeDirectory() {
  std::string dir;
  // A variable set to an empty string counts as unset.
  if (const char* own = getenv("HARROWEN_RUNTIME_DIR"); own && *own) {
    dir = own;
  } else if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    // The parent is the session's own directory; only our folder inside it is checked.
    dir = std::string(xdg) + "/harrowen";
  } else {
    dir = "/dev/shm/harrowen-" + std::to_string(geteuid());
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes have to be gone by now, since lstat follows a symlink when the path ends in
  // one.
  return EnsurePrivateDirectory(dir) ? dir : std::string();
}

bool IsValidObjectName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string ObjectPath(std::string_view kind, std::string_view name) {
  if (!IsValidObjectName(name) || !IsValidObjectName(kind)) return {};
  const std::string root = RuntimeDirectory();
  if (root.empty()) return {};
  std::string folder = root + "/" + std::string(kind);
  std::string path = folder + "/" + std::string(name);
  // Tested before the folder is created, so a name that is too long leaves no new subfolder
  // behind.
  if (path.size() >= kMaxSocketPath) return {};
  if (!EnsurePrivateDirectory(folder)) return {};
  return path;
}

bool IsPrivateObject(int fd) {
  struct stat st {};
  // fstat asks about the open object, so replacing the file at its path does not affect the
  // answer.
  if (fstat(fd, &st) != 0) return false;
  return (S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace kova::ipc
