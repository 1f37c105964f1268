#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/unique_fd.h"
#include "ipc/runtime_directory.h"
#include "ipc/shared_memory/object_file.h"
#include "ipc/shared_memory/shared_memory.h"

namespace kova::ipc::shared_memory {
namespace {

int OpenRetry(const char* path, int flags) { return OpenRetrying(path, flags | O_NOFOLLOW); }

// A descriptor for the object at `path`, refused (closed, none) unless it is private to us.
UniqueFd CheckPrivate(UniqueFd fd) {
  if (fd && !IsPrivateObject(fd.get())) return UniqueFd();
  return fd;
}

// Creates a new zero-filled object of `size` bytes at `path` atomically: a temporary file in the
// same folder gets its size first and is then linked under the name, so no other process ever
// sees the name with a partial object. None, with errno EEXIST, when the name was taken meanwhile.
UniqueFd CreateAtomically(const std::string& path, uint32_t size) {
  std::string temp = path.substr(0, path.rfind('/') + 1) + ".tmp-XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return fd;
  int err = 0;
  if (fchmod(fd.get(), 0600) != 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
      link(temp.c_str(), path.c_str()) != 0) {
    err = errno;
  }
  unlink(temp.c_str());
  if (err != 0) {
    fd.reset();
    errno = err;
  }
  return fd;
}

class PosixSharedMemory final : public SharedMemory {
 public:
  PosixSharedMemory(const char* name, uint32_t size, bool openExisting)
      : size_(size), openExisting_(openExisting) {
    if (name == nullptr) return;
    name_ = std::string("Harrowen_") + name + ".shmem";
    path_ = ObjectPath("shm", name_);
    if (path_.empty()) return;
    if (openExisting_) {
      fd_ = CheckPrivate(UniqueFd(OpenRetry(path_.c_str(), O_RDONLY)));
    } else if (size_ > 0) {
      // Adopt an existing object, else create one; a creator racing us may win the link, and
      // then its object is the one to adopt.
      for (int attempt = 0; attempt < 2 && !fd_; ++attempt) {
        UniqueFd fd(OpenRetry(path_.c_str(), O_RDWR));
        if (fd) {
          fd_ = CheckPrivate(std::move(fd));
          break;
        }
        if (errno != ENOENT) break;
        fd_ = CreateAtomically(path_, size_);
        if (!fd_ && errno != EEXIST) break;
      }
    }
    error_ = !fd_;
  }

  ~PosixSharedMemory() override { Unmap(); }

  void* Map() override {
    if (view_ != nullptr) return view_;
    if (!fd_ || size_ == 0) return nullptr;
    // Never grow an object another process made smaller than we asked for: touching the missing
    // pages would raise SIGBUS.
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0 || st.st_size < static_cast<off_t>(size_)) return nullptr;
    int prot = openExisting_ ? PROT_READ : PROT_READ | PROT_WRITE;
    void* view = mmap(nullptr, size_, prot, MAP_SHARED, fd_.get(), 0);
    if (view == MAP_FAILED) return nullptr;
    view_ = view;
    return view_;
  }

  void Unmap() override {
    if (view_ == nullptr) return;
    munmap(view_, size_);
    view_ = nullptr;
  }

  uint32_t GetSize() override { return size_; }
  bool HasError() override { return error_ || !fd_; }
  std::string GetName() override { return name_; }
  Handle GetHandle() override { return fd_.get(); }

  bool Unlink() override { return UnlinkIfSameFile(fd_.get(), path_); }

 private:
  UniqueFd fd_;
  void* view_ = nullptr;
  uint32_t size_;
  bool error_ = true;
  bool openExisting_;
  std::string name_;
  std::string path_;
};

}  // namespace

SharedMemory* SharedMemory::Create(const char* name, uint32_t size, bool openExisting) {
  return new PosixSharedMemory(name, size, openExisting);
}

}  // namespace kova::ipc::shared_memory
