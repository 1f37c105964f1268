#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "ipc/server_list/server_list.h"

namespace kova::ipc {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

bool IsProcessAlive(int64_t pid) {
  // kill(0) and kill(-n) address process groups, so only positive pids are asked about.
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM: the process exists but belongs to someone else.
  return errno == EPERM;
}

}  // namespace kova::ipc
