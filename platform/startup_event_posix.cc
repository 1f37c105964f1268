#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/startup_event.h"

namespace kova::platform {
namespace {

constexpr int kMaxTrackedFd = 4096;
std::bitset<kMaxTrackedFd> g_inherited;
std::once_flag g_recorded;

bool IsEventFd(int fd) {
  char link[64];
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  return std::strcmp(link, "anon_inode:[eventfd]") == 0;
}

bool WriteAll(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  // Only an interrupted write is retried; a short one counts as failure.
  return n == static_cast<ssize_t>(size);
}

}  // namespace

void RecordInheritedDescriptors() {
  std::call_once(g_recorded, [] {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long fd = strtol(entry->d_name, &end, 10);
      // Skips "." and "..", and the directory stream's own descriptor, whose number is free for
      // reuse after closedir.
      if (end == entry->d_name || *end != '\0' || fd == own) continue;
      if (fd >= 0 && fd < kMaxTrackedFd) g_inherited.set(static_cast<size_t>(fd));
    }
    closedir(dir);
  });
}

bool SignalStartupEvent(uint64_t handle) {
  // Standard input, output and error are the process's own, never the host's event; a start-up
  // memory still holding 0 would otherwise have us write to and close standard input.
  if (handle <= static_cast<uint64_t>(STDERR_FILENO)) return false;
  if (handle >= static_cast<uint64_t>(kMaxTrackedFd)) return false;
  const int fd = static_cast<int>(handle);
  if (!g_inherited.test(static_cast<size_t>(fd))) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  bool signalled = false;
  if (IsEventFd(fd)) {
    const uint64_t one = 1;
    signalled = WriteAll(fd, &one, sizeof one);
  } else if (S_ISFIFO(st.st_mode)) {
    const char one = 1;
    signalled = WriteAll(fd, &one, sizeof one);
  } else {
    return false;
  }
  close(fd);
  g_inherited.reset(static_cast<size_t>(fd));
  return signalled;
}

}  // namespace kova::platform
