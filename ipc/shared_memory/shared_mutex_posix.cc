#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/runtime_directory.h"
#include "ipc/shared_memory/object_file.h"
#include "ipc/shared_memory/shared_mutex.h"

namespace kova::ipc::shared_memory {
namespace {

// The process-wide state of one lock file (by device and inode), shared by every object of this
// process that names it. It gives the Windows rules inside the process: the holding thread may
// lock again, and all its holds, through any object, are one count. Across processes the mutex
// is an open-file-description lock on a description that this record owns alone, so that no
// object's own descriptor (nor a copy inherited by a child) keeps the lock alive.
struct ProcessLock {
  std::mutex mutex;
  std::condition_variable released;
  std::thread::id owner;  // guarded by mutex; default id: no thread of this process holds it
  int count = 0;          // guarded by mutex; holds of `owner`, through all objects
  int lockFd = -1;        // guarded by mutex; carries the cross-process lock while count > 0
};

using LockKey = std::pair<dev_t, ino_t>;

// The table of ProcessLock records. A child made by fork starts with an empty table (see
// ForkChild): it holds nothing its parent held.
struct LockTable {
  std::mutex mutex;
  std::map<LockKey, std::weak_ptr<ProcessLock>> locks;  // guarded by mutex
};

LockTable* g_table = nullptr;         // guarded by g_tableMutex
std::mutex g_tableMutex;              // held only briefly, never while waiting for a lock
std::vector<std::shared_ptr<ProcessLock>> g_forkHeld;  // records locked across a fork

void ForkPrepare() {
  g_tableMutex.lock();
  if (g_table == nullptr) return;
  for (auto& [key, weak] : g_table->locks) {
    if (auto lock = weak.lock()) {
      lock->mutex.lock();
      g_forkHeld.push_back(std::move(lock));
    }
  }
}

void ForkParent() {
  for (auto& lock : g_forkHeld) lock->mutex.unlock();
  g_forkHeld.clear();
  g_tableMutex.unlock();
}

void ForkChild() {
  // The child has copies of the descriptions that carry the parent's locks; they must go, or a
  // parent that dies holding a lock would not release it. The records themselves are left
  // behind (their mutexes and condition variables may describe the parent's threads) and a
  // fresh table is started.
  for (auto& lock : g_forkHeld) {
    if (lock->lockFd >= 0) close(lock->lockFd);
    lock->lockFd = -1;
    new std::shared_ptr<ProcessLock>(std::move(lock));  // deliberately leaked
  }
  g_forkHeld.clear();
  g_table = new LockTable();  // the old one is leaked for the same reason
  g_tableMutex.unlock();
}

std::shared_ptr<ProcessLock> FindProcessLock(const LockKey& key) {
  static const bool registered = [] {
    pthread_atfork(ForkPrepare, ForkParent, ForkChild);
    return true;
  }();
  (void)registered;
  std::lock_guard guard(g_tableMutex);
  if (g_table == nullptr) g_table = new LockTable();
  auto& weak = g_table->locks[key];
  std::shared_ptr<ProcessLock> lock = weak.lock();
  if (!lock) {
    lock = std::make_shared<ProcessLock>();
    weak = lock;
  }
  // Drop records no object uses any more, so that the table stays as small as the set of live
  // mutexes.
  for (auto it = g_table->locks.begin(); it != g_table->locks.end();) {
    it = it->second.expired() ? g_table->locks.erase(it) : std::next(it);
  }
  return lock;
}

int SetLock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  int result;
  do {
    result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (result != 0 && errno == EINTR);
  return result;
}

// A new open file description of the file behind `fd`, whose name is `path`: through
// /proc/self/fd, else by the name when it still refers to the same file. -1 on failure.
int ReopenDescription(int fd, const std::string& path) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  int copy = OpenRetrying(self.c_str(), O_RDWR);
  if (copy >= 0) return copy;
  copy = OpenRetrying(path.c_str(), O_RDWR | O_NOFOLLOW);
  struct stat mine {}, named {};
  if (copy >= 0 && (fstat(fd, &mine) != 0 || fstat(copy, &named) != 0 ||
                    mine.st_dev != named.st_dev || mine.st_ino != named.st_ino)) {
    close(copy);
    copy = -1;
  }
  return copy;
}

class PosixSharedMutex final : public SharedMutex {
 public:
  explicit PosixSharedMutex(const char* name) {
    if (name == nullptr) return;
    name_ = std::string("Harrowen_") + name;
    path_ = ObjectPath("mutex", name_);
    Open();
  }

  ~PosixSharedMutex() override {
    if (lock_ && pid_ != getpid()) {
      new std::shared_ptr<ProcessLock>(std::move(lock_));  // the parent's record, leaked
    }
    if (lock_ && holds_ > 0) {
      std::lock_guard guard(lock_->mutex);
      lock_->count -= holds_;
      holds_ = 0;
      if (lock_->count <= 0) ReleaseLocked();
    }
    Close();
  }

  void Lock() override {
    if (!Usable()) return;
    std::unique_lock guard(lock_->mutex);
    const std::thread::id me = std::this_thread::get_id();
    if (lock_->owner == me) {
      ++lock_->count;
      ++holds_;
      return;
    }
    lock_->released.wait(guard, [&] { return lock_->owner == std::thread::id(); });
    // Claim the record first so that other threads of this process wait here, then wait for
    // the other processes without holding the record's mutex.
    lock_->owner = me;
    guard.unlock();
    int lockFd = ReopenDescription(fd_, path_);
    bool acquired = lockFd >= 0 && SetLock(lockFd, F_WRLCK, true) == 0;
    guard.lock();
    if (!acquired) {
      if (lockFd >= 0) close(lockFd);
      lock_->owner = std::thread::id();
      lock_->released.notify_all();
      return;
    }
    lock_->lockFd = lockFd;
    lock_->count = 1;
    holds_ = 1;
  }

  void Unlock() override {
    if (!Usable()) return;
    std::lock_guard guard(lock_->mutex);
    if (holds_ == 0 || lock_->owner != std::this_thread::get_id()) return;
    --holds_;
    if (--lock_->count == 0) ReleaseLocked();
  }

  bool IsLocked() override {
    if (!Usable()) return false;
    std::lock_guard guard(lock_->mutex);
    if (holds_ > 0) return true;
    // Held by this thread through other objects: a probe would acquire it recursively and
    // release it again.
    if (lock_->owner == std::this_thread::get_id()) return false;
    if (lock_->owner != std::thread::id()) return true;
    if (SetLock(fd_, F_WRLCK, false) != 0) return errno == EAGAIN || errno == EACCES;
    SetLock(fd_, F_UNLCK, false);
    return false;
  }

  bool HasError() override { return fd_ < 0; }

  bool Unlink() override { return UnlinkIfSameFile(fd_, path_); }

 private:
  void Open() {
    pid_ = getpid();
    if (path_.empty()) return;
    int fd = OpenRetrying(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (!IsPrivateObject(fd) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return;
    }
    fd_ = fd;
    lock_ = FindProcessLock({st.st_dev, st.st_ino});
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    lock_.reset();
  }

  // False on error. In a child made by fork, first gives up what was inherited (holds and
  // record belong to the parent) and opens the lock file afresh.
  bool Usable() {
    if (pid_ != getpid()) {
      holds_ = 0;
      new std::shared_ptr<ProcessLock>(std::move(lock_));  // the parent's record, leaked
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      Open();
    }
    return fd_ >= 0;
  }

  // Called with lock_->mutex held when the last hold of this process is gone.
  void ReleaseLocked() {
    if (lock_->lockFd >= 0) {
      SetLock(lock_->lockFd, F_UNLCK, false);
      close(lock_->lockFd);
    }
    lock_->lockFd = -1;
    lock_->count = 0;
    lock_->owner = std::thread::id();
    lock_->released.notify_all();
  }

  std::string name_;
  std::string path_;
  int fd_ = -1;
  pid_t pid_ = 0;
  int holds_ = 0;  // holds taken through this object, all by lock_->owner
  std::shared_ptr<ProcessLock> lock_;
};

}  // namespace

SharedMutex* SharedMutex::Create(const char* name) { return new PosixSharedMutex(name); }

}  // namespace kova::ipc::shared_memory
