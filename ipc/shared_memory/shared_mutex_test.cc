#include "ipc/shared_memory/shared_mutex.h"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/shared_memory/shared_memory.h"
#include "ipc/testing/test_process.h"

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

  // A child uses its inherited object as a holder of its own: it waits for the parent, and
  // while it holds, the parent sees the mutex taken.
  mutex->Lock();
  ChildProcess child([&](Channel& channel) {
    if (!mutex->IsLocked()) return false;
    if (!channel.Send('F') || !channel.Expect('U')) return false;
    mutex->Lock();
    if (!channel.Send('L') || !channel.Expect('R')) return false;
    mutex->Unlock();
    return channel.Send('D');
  });
  ASSERT_TRUE(child.channel().Expect('F'));
  mutex->Unlock();
  child.channel().Send('U');
  ASSERT_TRUE(child.channel().Expect('L'));
  EXPECT_TRUE(mutex->IsLocked());
  child.channel().Send('R');
  ASSERT_TRUE(child.channel().Expect('D'));
  EXPECT_FALSE(mutex->IsLocked());
  EXPECT_EQ(child.Wait(), 0);
}

// A holder forks a child that lives on, and dies without unlocking; the child's inherited
// descriptors must not keep the mutex. The holder takes the mutex before or after the fork:
// a descriptor kept while free is inherited too, and locked by the parent only later.
class ForkedHolderTest : public SharedMutexTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForkedHolderTest, DeadHolderLeavesTheMutexFree) {
  const bool lockBeforeFork = GetParam();
  int grandchild = -1;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ChildProcess holder([&](Channel&) {
    auto own = Mutex();
    if (lockBeforeFork) own->Lock();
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
    if (!lockBeforeFork) own->Lock();
    // Dies holding it: no destructor runs.
    _exit(own->IsLocked() && write(fds[1], &pid, sizeof pid) == sizeof pid ? 0 : 1);
    return false;
  });
  EXPECT_EQ(holder.Wait(), 0);
  ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(fds[0]);
  close(fds[1]);
  auto mutex = Mutex();
  EXPECT_FALSE(mutex->IsLocked());
  EXPECT_TRUE(FinishesWithin([&] {
    mutex->Lock();
    mutex->Unlock();
  }));
  kill(grandchild, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(LockOrder, ForkedHolderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Before" : "After"; });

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

// Removed and made again while an object of the old file still holds it: objects created
// afterwards, in this process and in others, lock the new file together and never the old one
// this process still has open.
TEST_F(SharedMutexTest, RecreatedLockFileIsOneMutexForItsNewUsers) {
  auto stale = Mutex();
  stale->Lock();
  ASSERT_TRUE(stale->Unlink());
  Prober other;
  auto fresh = Mutex();
  EXPECT_FALSE(fresh->IsLocked());
  EXPECT_FALSE(other.SeesLocked());
  fresh->Lock();
  EXPECT_TRUE(other.SeesLocked());
  EXPECT_TRUE(stale->IsLocked());  // still its own hold, on the old file
  stale->Unlock();
  EXPECT_TRUE(other.SeesLocked());
  fresh->Unlock();
  EXPECT_FALSE(other.SeesLocked());
  // An object of the old file made before the removal stays with it.
  EXPECT_FALSE(stale->Unlink());
  EXPECT_FALSE(stale->IsLocked());
}

// Lowers the soft descriptor limit and takes every free descriptor below it but `spare`, for
// the lifetime of the object.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(int spare) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    TakeAll(&holes_);
    for (int i = 0; i < spare && !holes_.empty(); ++i) {
      close(holes_.back());
      holes_.pop_back();
    }
  }
  ~ScopedDescriptorLimit() {
    Release();
    for (int fd : holes_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Takes every descriptor left; answers how many that was.
  int Exhaust() { return TakeAll(&taken_); }
  // Gives back what Exhaust took.
  void Release() {
    for (int fd : taken_) close(fd);
    taken_.clear();
  }

 private:
  static int TakeAll(std::vector<int>* into) {
    int count = 0;
    for (int fd; (fd = dup(0)) >= 0; ++count) into->push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    return count;
  }

  rlimit saved_{};
  std::vector<int> holes_;
  std::vector<int> taken_;
};

// Many objects of one lock file need one descriptor between them, each other lock file needs
// one, and a mutex already open still locks when the process has no descriptor left.
TEST_F(SharedMutexTest, WorksAtTheDescriptorLimit) {
  Prober other;  // its own descriptor table, taken before the limit
  ScopedDescriptorLimit limit(4);
  std::vector<std::unique_ptr<SharedMutex>> same;
  for (int i = 0; i < 200; ++i) {
    same.push_back(Mutex());
    ASSERT_FALSE(same.back()->HasError()) << i;
  }
  const int spare = limit.Exhaust();
  limit.Release();
  ASSERT_EQ(spare, 3);  // the 200 objects took one
  std::vector<std::unique_ptr<SharedMutex>> distinct;
  for (int i = 0; i <= spare; ++i) {
    distinct.push_back(Mutex(("n" + std::to_string(i)).c_str()));
    EXPECT_EQ(distinct.back()->HasError(), i == spare) << i;
  }

  limit.Exhaust();
  distinct.pop_back();
  auto unopened = Mutex("fresh");
  EXPECT_TRUE(unopened->HasError());
  unopened->Lock();  // no effect, no crash
  unopened->Unlock();
  same.front()->Lock();
  same.back()->Lock();  // recursive through another object
  EXPECT_TRUE(other.SeesLocked());
  same.back()->Unlock();
  same.front()->Unlock();
  EXPECT_FALSE(other.SeesLocked());
  distinct.front()->Lock();
  EXPECT_TRUE(distinct.front()->IsLocked());
  distinct.front()->Unlock();
}

// Threads of two processes, each with its own object, add to one plain counter under the
// mutex: no increment is lost.
TEST_F(SharedMutexTest, CountersAddUpAcrossThreadsAndProcesses) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 300;
  auto memory = std::unique_ptr<SharedMemory>(SharedMemory::Create("count", 4096, false));
  auto* counter = static_cast<volatile int*>(memory->Map());
  ASSERT_NE(counter, nullptr);
  auto work = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        auto mutex = Mutex();
        for (int i = 0; i < kRounds; ++i) {
          mutex->Lock();
          const int seen = *counter;
          std::this_thread::yield();
          *counter = seen + 1;
          mutex->Unlock();
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };
  ChildProcess child([&](Channel&) {
    work();
    return true;
  });
  work();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(*counter, 2 * kThreads * kRounds);
}

}  // namespace
}  // namespace kova::ipc::shared_memory
