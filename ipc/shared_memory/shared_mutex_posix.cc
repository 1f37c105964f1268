#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "ipc/runtime_directory.h"
#include "ipc/shared_memory/object_file.h"
#include "ipc/shared_memory/shared_mutex.h"

namespace kova::ipc::shared_memory {
namespace {

// The process-wide state of one lock file (by device and inode), shared by every object of this
// process that names it. It gives the Windows rules inside the process: the holding thread may
// lock again, and all its holds, through any object, are one count. Across processes the mutex
// is an open-file-description lock on the description `fd`, which this record alone refers to
// and keeps for its whole life, so that Lock and Unlock open nothing.
struct ProcessLock {
  explicit ProcessLock(UniqueFd descriptor) : fd(std::move(descriptor)) {}
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  std::mutex mutex;
  std::condition_variable released;
  std::thread::id owner;  // guarded by mutex; default id: no thread of this process holds it
  int count = 0;          // guarded by mutex; holds of `owner`, through all objects
  // Set before the record is published and constant from then on in this process; only the
  // fork handler of a child changes it (to none), while the child has a single thread.
  UniqueFd fd;
};

using LockKey = std::pair<dev_t, ino_t>;

// The table of ProcessLock records. A child made by fork starts with an empty table (see
// ForkChild): it holds nothing its parent held.
struct LockTable {
  std::map<LockKey, std::weak_ptr<ProcessLock>> locks;  // guarded by g_tableMutex
};

LockTable* g_table = nullptr;         // guarded by g_tableMutex
std::mutex g_tableMutex;              // held only briefly, never while waiting for a lock
std::vector<std::shared_ptr<ProcessLock>> g_forkHeld;  // the live records across a fork
// Advanced in the child by every fork. An object made under an older generation belongs to
// the parent. A counter rather than getpid(), which costs a system call per operation.
std::atomic<uint64_t> g_forkGeneration{0};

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
  // The child has copies of every record's description, and a description's lock lives as long
  // as any copy does: they must all go (held or not, since the parent may lock later), or a
  // parent that dies holding a lock would not release it while the child lives. The records
  // themselves are left behind (their mutexes and condition variables may describe the
  // parent's threads) and a fresh table is started.
  for (auto& lock : g_forkHeld) {
    lock->fd.reset();
    new std::shared_ptr<ProcessLock>(std::move(lock));  // deliberately leaked
  }
  g_forkHeld.clear();
  g_table = new LockTable();  // the old one is leaked for the same reason
  g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
  g_tableMutex.unlock();
}

uint64_t ForkGeneration() { return g_forkGeneration.load(std::memory_order_relaxed); }

// Opens (creating it if missing) the lock file `path` and answers this process's record for
// it; null when the file cannot be opened or is not a private regular file of ours.
std::shared_ptr<ProcessLock> OpenProcessLock(const std::string& path) {
  static const bool registered = [] {
    pthread_atfork(ForkPrepare, ForkParent, ForkChild);
    return true;
  }();
  (void)registered;
  // The open happens under the table's mutex, which a fork waits for, so that no child can
  // inherit a descriptor that the fork handlers do not know of yet: that copy would keep the
  // parent's later locks alive after the parent died.
  std::lock_guard guard(g_tableMutex);
  UniqueFd fd(OpenRetrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  if (!fd) return nullptr;
  struct stat st {};
  if (!IsPrivateObject(fd.get()) || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return nullptr;
  }
  if (g_table == nullptr) g_table = new LockTable();
  // A record is found by the file the name refers to now, never by the name: once the name is
  // removed and made again, new objects get a new record and lock the new file, while objects
  // of the old file keep the old record. A live record keeps its file open, so its inode number
  // cannot be reused meanwhile.
  auto& weak = g_table->locks[{st.st_dev, st.st_ino}];
  std::shared_ptr<ProcessLock> lock = weak.lock();
  if (lock) {
    fd.reset();  // one description per file and process is all the mutex needs
  } else {
    lock = std::make_shared<ProcessLock>(std::move(fd));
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

class PosixSharedMutex final : public SharedMutex {
 public:
  explicit PosixSharedMutex(const char* name) {
    generation_ = ForkGeneration();
    if (name == nullptr) return;
    path_ = ObjectPath("mutex", std::string("Harrowen_") + name);
    if (!path_.empty()) lock_ = OpenProcessLock(path_);
  }

  ~PosixSharedMutex() override {
    if (!lock_) return;
    if (generation_ != ForkGeneration()) {
      LeaveParentRecord();
      return;
    }
    if (holds_ > 0) {
      std::lock_guard guard(lock_->mutex);
      lock_->count -= holds_;
      holds_ = 0;
      if (lock_->count <= 0) ReleaseLocked();
    }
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
    const bool acquired = SetLock(lock_->fd.get(), F_WRLCK, true) == 0;
    guard.lock();
    if (!acquired) {
      lock_->owner = std::thread::id();
      lock_->released.notify_all();
      return;
    }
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
    if (SetLock(lock_->fd.get(), F_WRLCK, false) != 0) return errno == EAGAIN || errno == EACCES;
    SetLock(lock_->fd.get(), F_UNLCK, false);
    return false;
  }

  bool HasError() override { return !Usable(); }

  bool Unlink() override { return Usable() && UnlinkIfSameFile(lock_->fd.get(), path_); }

 private:
  // False on error. In a child made by fork, first gives up what was inherited (holds and
  // record belong to the parent) and opens the lock file afresh by its name.
  bool Usable() {
    if (generation_ != ForkGeneration()) {
      generation_ = ForkGeneration();
      holds_ = 0;
      LeaveParentRecord();
      if (!path_.empty()) lock_ = OpenProcessLock(path_);
    }
    return lock_ != nullptr;
  }

  // In a child: the parent's record is never touched again (its mutex may be held by a thread
  // that does not exist here) nor destroyed.
  void LeaveParentRecord() {
    if (lock_) new std::shared_ptr<ProcessLock>(std::move(lock_));  // deliberately leaked
    lock_.reset();
  }

  // Called with lock_->mutex held when the last hold of this process is gone.
  void ReleaseLocked() {
    SetLock(lock_->fd.get(), F_UNLCK, false);
    lock_->count = 0;
    lock_->owner = std::thread::id();
    lock_->released.notify_all();
  }

  std::string path_;
  uint64_t generation_ = 0;  // ForkGeneration() when lock_ was found
  int holds_ = 0;            // holds taken through this object, all by lock_->owner
  std::shared_ptr<ProcessLock> lock_;
};

}  // namespace

SharedMutex* SharedMutex::Create(const char* name) { return new PosixSharedMutex(name); }

}  // namespace kova::ipc::shared_memory
