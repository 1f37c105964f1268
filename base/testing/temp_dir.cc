/*
 * Creates and deletes directories on disk and points an environment variable at them; an empty
 * path_ marks a failed setup, and cleanup then does nothing.
 */
#include "base/testing/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace kova::test_support {

ScopedTempDir::ScopedTempDir(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
                        prefix + "XXXXXX";
  // mkdtemp fills in the X's in place, so pattern names a real directory only on success.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() { Remove(); }

bool ScopedTempDir::Remove() {
  if (path_.empty()) return true;
  std::error_code error;
  // The error_code overload reports filesystem errors without throwing, which matters when the
  // destructor calls this.
  std::filesystem::remove_all(path_, error);
  if (error) return false;
  // Cleared only on success, so after a failure the destructor tries again.
  path_.clear();
  return true;
}

ScopedRuntimeDir::ScopedRuntimeDir(const std::string& prefix, const std::string& sub)
    : dir_(prefix) {
  if (const char* value = getenv("HARROWEN_RUNTIME_DIR")) previous_ = value;
  if (!dir_.valid()) return;
  path_ = sub.empty() ? dir_.path() : dir_.Join(sub);
  setenv("HARROWEN_RUNTIME_DIR", path_.c_str(), 1);
}

ScopedRuntimeDir::~ScopedRuntimeDir() {
  if (path_.empty()) return;
  // A variable that was unset before is unset again, not left empty.
  if (previous_) {
    setenv("HARROWEN_RUNTIME_DIR", previous_->c_str(), 1);
  } else {
    unsetenv("HARROWEN_RUNTIME_DIR");
  }
}

}  // namespace kova::test_support
