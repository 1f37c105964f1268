#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace kova::check_internal {

void Fail(const char* file, int line, const char* condition, const char* what) {
  // One write of the whole line, so that reports of two threads do not interleave.
  char report[1024];
  if (what != nullptr) {
    std::snprintf(report, sizeof report, "%s:%d: check failed: %s (%s)\n", file, line, condition, what);
  } else {
    std::snprintf(report, sizeof report, "%s:%d: check failed: %s\n", file, line, condition);
  }
  std::fputs(report, stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kova::check_internal
