#pragma once

// Scoped temporary directories for tests, benchmarks and fuzzers: a fresh private directory
// (mkdtemp under $TMPDIR, else /tmp) that is removed with everything in it when the object goes,
// and the same set as the runtime directory (HARROWEN_RUNTIME_DIR) for the object's life.
// Test-only code: no library of the product links it.

#include <optional>
#include <string>

namespace kova::test_support {

class ScopedTempDir {
 public:
  // `prefix` begins the directory's name.
  explicit ScopedTempDir(const std::string& prefix = "kova-test-");
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  // False when the directory could not be made; path() is then empty.
  bool valid() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Removes the directory and everything in it now; false when something could not be removed.
  bool Remove();

 private:
  std::string path_;
};

// A ScopedTempDir whose `sub` folder (the directory itself when `sub` is empty) is
// HARROWEN_RUNTIME_DIR while the object lives; a sub folder that does not exist yet is made by
// the runtime directory code on first use. The variable's earlier value is put back on
// destruction.
class ScopedRuntimeDir {
 public:
  explicit ScopedRuntimeDir(const std::string& prefix = "kova-run-", const std::string& sub = "");
  ~ScopedRuntimeDir();
  ScopedRuntimeDir(const ScopedRuntimeDir&) = delete;
  ScopedRuntimeDir& operator=(const ScopedRuntimeDir&) = delete;

  bool valid() const { return !path_.empty(); }
  // The runtime directory (empty when none could be made).
  const std::string& path() const { return path_; }
  // The temporary directory that holds it (path() when `sub` is empty).
  const ScopedTempDir& base() const { return dir_; }
  // Removes the temporary directory now (see ScopedTempDir::Remove).
  bool Remove() { return dir_.Remove(); }

 private:
  ScopedTempDir dir_;
  std::string path_;
  std::optional<std::string> previous_;
};

}  // namespace kova::test_support
