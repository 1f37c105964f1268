/*
 * Formats log lines and appends them to one file descriptor shared by the whole process.
 * ConfigureEngineLog sets the descriptor and the minimum level together under a mutex; cef_log
 * checks the level, builds its line without holding the lock, then takes the lock to write. Until
 * a file is configured, lines are dropped.
 */
#include "engine/cef_logging.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine/cef_types.h"

namespace {

std::mutex g_log_mutex;
int g_log_fd = -1;                     // guarded by g_log_mutex
int g_min_level = CEF_LOG_DISABLED;    // guarded by g_log_mutex

const char* LevelName(int severity) {
  switch (severity) {
    case CEF_LOG_VERBOSE: return "VERBOSE1";
    case CEF_LOG_INFO: return "INFO";
    case CEF_LOG_WARNING: return "WARNING";
    default: return "ERROR";
  }
}

// The file name without its folders, as the engine's own lines give it.
const char* BaseName(const char* file) {
  const char* base = file;
  for (const char* p = file; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

}  // namespace

int cef_get_min_log_level() {
  std::lock_guard lock(g_log_mutex);
  return g_min_level;
}

void cef_log(const char* file, int line, int severity, const char* message) {
  // Drops unwanted lines before any formatting. The call locks g_log_mutex itself, so it must stay
  // above the lock_guard below: std::mutex is not recursive.
  if (severity < cef_get_min_log_level()) return;
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char head[160];
  std::snprintf(head, sizeof head, "[%d:%ld:%02d%02d/%02d%02d%02d.%06ld:%s:%s(%d)] ",
                static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)),
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(now.tv_usec), LevelName(severity), BaseName(file ? file : "?"),
                line);
  std::string text = head;
  for (const char* p = message ? message : ""; *p; ++p) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare below 0x20 where char is signed;
    // they pass unchanged.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      text += escape;
    } else {
      text += static_cast<char>(c);
    }
  }
  text += '\n';
  std::lock_guard lock(g_log_mutex);
  // Checked again because ConfigureEngineLog may have closed the descriptor or raised the level
  // while the line was being built.
  if (g_log_fd < 0 || severity < g_min_level) return;
  // One write per line on an O_APPEND descriptor: the engine's process appends to the same file.
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = write(g_log_fd, data, left);
    // A signal that interrupts the write repeats it; other failures drop the rest of the line.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

namespace kova::engine {

void ConfigureEngineLog(const char* path, int log_severity) {
  std::lock_guard lock(g_log_mutex);
  if (g_log_fd >= 0) close(g_log_fd);
  // Off is the starting state, so each early return below leaves no descriptor and the disabled
  // level.
  g_log_fd = -1;
  g_min_level = CEF_LOG_DISABLED;
  if (!path || !*path || log_severity == LOGSEVERITY_DISABLE) return;
  g_log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (g_log_fd < 0) return;
  switch (log_severity) {
    case LOGSEVERITY_VERBOSE: g_min_level = CEF_LOG_VERBOSE; break;
    case LOGSEVERITY_WARNING: g_min_level = CEF_LOG_WARNING; break;
    case LOGSEVERITY_ERROR: g_min_level = CEF_LOG_ERROR; break;
    default: g_min_level = CEF_LOG_INFO; break;  // the default level is INFO
  }
}

}  // namespace kova::engine
