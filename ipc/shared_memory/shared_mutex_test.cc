#include "ipc/shared_memory/shared_mutex.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/shared_memory/shared_memory.h"
#include "ipc/shared_memory/test_process.h"

namespace kova::ipc::shared_memory {
namespace {

using testing::Channel;
using testing::ChildProcess;
using testing::FinishesWithin;
using testing::ScopedRuntimeDirectory;

std::unique_ptr<SharedMutex> Mutex(const char* name = "m") {
  return std::unique_ptr<SharedMutex>(SharedMutex::Create(name));
}

// A child that reports whether the mutex is held by someone else ('y'/'n') whenever asked ('?'),
// and ends on 'q'. It takes a fresh object for each probe.
class Prober {
 public:
  Prober()
      : child_([](Channel& channel) {
          for (;;) {
            if (channel.Expect('?')) {
              if (!channel.Send(Mutex()->IsLocked() ? 'y' : 'n')) return false;
            } else {
              return true;  // 'q', or the parent went away
            }
          }
        }) {}
  ~Prober() {
    child_.channel().Send('q');
    EXPECT_EQ(child_.Wait(), 0);
  }
  // True when the other process sees the mutex held.
  bool SeesLocked() {
    EXPECT_TRUE(child_.channel().Send('?'));
    if (child_.channel().Expect('y')) return true;
    return false;
  }

 private:
  ChildProcess child_;
};

class SharedMutexTest : public ::testing::Test {
 protected:
  ScopedRuntimeDirectory dir_;
};

TEST_F(SharedMutexTest, ExcludesAnotherProcess) {
  auto memory = std::unique_ptr<SharedMemory>(SharedMemory::Create("data", 4096, false));
  auto* data = static_cast<std::atomic<int>*>(memory->Map());
  ASSERT_NE(data, nullptr);
  ChildProcess child([&](Channel& channel) {
    auto mutex = Mutex();
    mutex->Lock();
    if (!channel.Send('L') || !channel.Expect('G')) return false;
    // The parent is waiting for the mutex now; it must not get it before this store.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    data->store(1);
    mutex->Unlock();
    return true;
  });
  ASSERT_TRUE(child.channel().Expect('L'));
  auto mutex = Mutex();
  EXPECT_TRUE(mutex->IsLocked());
  child.channel().Send('G');
  ASSERT_TRUE(FinishesWithin([&] { mutex->Lock(); }));
  EXPECT_EQ(data->load(), 1);
  EXPECT_TRUE(mutex->IsLocked());
  mutex->Unlock();
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(SharedMutexTest, HolderThatDiesReleasesIt) {
  ChildProcess child([](Channel& channel) {
    auto mutex = Mutex();
    mutex->Lock();
    channel.Send('L');
    channel.Expect('z', 100000);
    return true;
  });
  ASSERT_TRUE(child.channel().Expect('L'));
  auto mutex = Mutex();
  EXPECT_TRUE(mutex->IsLocked());
  kill(child.pid(), SIGKILL);
  EXPECT_EQ(child.Wait(), -1);
  ASSERT_TRUE(FinishesWithin([&] { mutex->Lock(); }));
  mutex->Unlock();
}

TEST_F(SharedMutexTest, FreeMutexProbesFalseAndStaysFree) {
  Prober other;
  auto mutex = Mutex();
  EXPECT_FALSE(mutex->IsLocked());
  EXPECT_FALSE(mutex->IsLocked());
  EXPECT_FALSE(other.SeesLocked());
  mutex->Lock();
  EXPECT_TRUE(other.SeesLocked());
  mutex->Unlock();
  EXPECT_FALSE(other.SeesLocked());
}

TEST_F(SharedMutexTest, EveryLockOfTheHolderNeedsItsUnlock) {
  Prober other;
  auto mutex = Mutex();
  mutex->Lock();
  mutex->Lock();
  mutex->Unlock();
  EXPECT_TRUE(mutex->IsLocked());
  EXPECT_TRUE(other.SeesLocked());
  mutex->Unlock();
  EXPECT_FALSE(mutex->IsLocked());
  EXPECT_FALSE(other.SeesLocked());
  mutex->Unlock();  // nothing held: no effect, no underflow
  mutex->Lock();
  EXPECT_TRUE(other.SeesLocked());
  mutex->Unlock();
  EXPECT_FALSE(other.SeesLocked());
}

TEST_F(SharedMutexTest, ObjectsOfOneThreadShareTheCountAndReleaseOnlyTheirOwn) {
  Prober other;
  auto outer = Mutex();
  outer->Lock();
  {
    auto inner = Mutex();
    EXPECT_FALSE(inner->IsLocked());  // held only by this thread, through another object
    inner->Lock();  // recursive, does not wait
    EXPECT_TRUE(inner->IsLocked());
    inner->Unlock();
    inner->Unlock();  // not its hold: the outer one stays
    inner->Lock();
  }  // destroyed while holding: releases its own hold only
  EXPECT_TRUE(outer->IsLocked());
  EXPECT_TRUE(other.SeesLocked());
  outer->Unlock();
  EXPECT_FALSE(other.SeesLocked());

  // Destroying the object that holds releases it.
  auto held = Mutex();
  held->Lock();
  held->Lock();
  EXPECT_TRUE(other.SeesLocked());
  held.reset();
  EXPECT_FALSE(other.SeesLocked());
}

TEST_F(SharedMutexTest, AnotherThreadOfTheProcessWaits) {
  auto mutex = Mutex();
  mutex->Lock();
  std::atomic<int> stage{0};
  std::atomic<bool> probed{false};
  std::thread other([&] {
    auto own = Mutex();
    probed = own->IsLocked();
    stage = 1;
    own->Lock();
    stage = 2;
    own->Unlock();
  });
  while (stage.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(probed.load());
  EXPECT_EQ(stage.load(), 1);  // still waiting
  mutex->Unlock();
  other.join();
  EXPECT_EQ(stage.load(), 2);
}

TEST_F(SharedMutexTest, ForkedChildHoldsNothingAndKeepsNoLockAlive) {
  auto mutex = Mutex();
  mutex->Lock();
  {
    // A child of the holder does not own the mutex, through an inherited or a new object.
    ChildProcess child([&](Channel&) {
      return mutex->IsLocked() && Mutex()->IsLocked();
    });
    EXPECT_EQ(child.Wait(), 0);
  }
  mutex->Unlock();

  // A holder that forks and dies: its child's inherited descriptors must not keep the mutex.
  int grandchild = -1;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ChildProcess holder([&](Channel&) {
    auto own = Mutex();
    own->Lock();
    int started[2];
    if (pipe(started) != 0) _exit(1);
    pid_t pid = fork();
    if (pid == 0) {
      // Running its own code means the fork handlers are done with the inherited locks.
      char c = 1;
      if (write(started[1], &c, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    char c = 0;
    if (read(started[0], &c, 1) != 1) _exit(1);
    // Dies holding it: no destructor runs.
    _exit(write(fds[1], &pid, sizeof pid) == sizeof pid ? 0 : 1);
    return false;
  });
  EXPECT_EQ(holder.Wait(), 0);
  ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(mutex->IsLocked());
  kill(grandchild, SIGKILL);
}

TEST_F(SharedMutexTest, UnlinkRemovesOnlyItsOwnLockFile) {
  const std::string path = dir_.path() + "/mutex/Harrowen_m";
  auto first = Mutex();
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(first->Unlink());
  EXPECT_FALSE(std::filesystem::exists(path));
  auto second = Mutex();  // a new lock file, a separate mutex
  EXPECT_FALSE(first->Unlink());
  EXPECT_TRUE(std::filesystem::exists(path));
  first->Lock();
  EXPECT_FALSE(second->IsLocked());
  first->Unlock();
}

}  // namespace
}  // namespace kova::ipc::shared_memory
