// The cost of reading the registry: GetServers with 1 and 50 entries (named mutex, change
// counter check and cached entries), against a plain parse and conversion of the same block
// bytes, the work a reader without the counter would do every time, and against the named
// mutex alone (opened for each use, and kept open), each against the bare system calls of a
// lock-file lock.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/testing/temp_dir.h"
#include "ipc/runtime_directory.h"
#include "ipc/server_list/registry_format.h"
#include "ipc/server_list/server_list.h"
#include "ipc/shared_memory/shared_memory.h"
#include "ipc/shared_memory/shared_mutex.h"
#include "proto/server_list.pb.h"

namespace {

namespace format = kova::ipc::registry_format;
using kova::ipc::ServerEntry;
using kova::ipc::ServerList;

// A private runtime directory holding a registry of `count` entries shaped like real listings.
class Fixture {
 public:
  explicit Fixture(int count) {
    if (!runtime_.valid()) abort();
    registry_.reset(ServerList::Create("bench"));
    for (int i = 0; i < count; ++i) {
      ServerEntry entry;
      entry.name = "pipe://source-" + std::to_string(i);
      entry.attributes["guid"].SetString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
      entry.attributes["kind"].SetString("browser");
      entry.attributes["version"].SetInt64(3);
      registry_->Add(entry);
    }
    memory_.reset(kova::ipc::shared_memory::SharedMemory::Create("bench", format::kBlockSize, true));
  }
  ~Fixture() {
    registry_.reset();
    memory_.reset();
  }
  ServerList& registry() { return *registry_; }
  const uint8_t* data() {
    return static_cast<const uint8_t*>(memory_->Map()) + format::kDataOffset;
  }

 private:
  kova::test_support::ScopedRuntimeDir runtime_{"kova-bench-", "r"};
  std::unique_ptr<ServerList> registry_;
  std::unique_ptr<kova::ipc::shared_memory::SharedMemory> memory_;
};

void BM_GetServers(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.registry().GetServers().data());
  }
  if (fixture.registry().GetServers().size() != static_cast<size_t>(state.range(0))) {
    state.SkipWithError("registry not filled");
  }
}
BENCHMARK(BM_GetServers)->Arg(1)->Arg(50);

// GetServers after another process stored a change: parse and rebuild included.
void BM_GetServersAfterChange(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  std::unique_ptr<ServerList> writer(ServerList::Create("bench"));
  for (auto _ : state) {
    state.PauseTiming();
    writer->Remove("pipe://absent");  // advances the counter
    state.ResumeTiming();
    benchmark::DoNotOptimize(fixture.registry().GetServers().data());
  }
}
BENCHMARK(BM_GetServersAfterChange)->Arg(1)->Arg(50);

// Baseline: parse the block's bytes and convert them to entries, no lock and no cache.
void BM_PlainParse(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  kova::ipc::server_list::List list;
  for (auto _ : state) {
    format::ParseList(fixture.data(), format::kDataSize, &list);
    auto entries = format::EntriesFromList(list);
    benchmark::DoNotOptimize(entries.data());
  }
}
BENCHMARK(BM_PlainParse)->Arg(1)->Arg(50);

// A fresh named mutex object, locked and unlocked: what a caller pays that opens the mutex
// for each use (the registry keeps its object instead).
void BM_MutexCycle(benchmark::State& state) {
  Fixture fixture(0);
  for (auto _ : state) {
    std::unique_ptr<kova::ipc::shared_memory::SharedMutex> mutex(
        kova::ipc::shared_memory::SharedMutex::Create("bench"));
    mutex->Lock();
    mutex->Unlock();
  }
}
BENCHMARK(BM_MutexCycle);

// An open-file-description write lock on `fd`, taken and dropped.
bool BareLockUnlock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) return false;
  lock.l_type = F_UNLCK;
  fcntl(fd, F_OFD_SETLK, &lock);
  return true;
}

// Baseline of the cycle: open the same lock file, take and drop an open-file-description write
// lock on it, close it: the system calls any lock shared between processes through a file pays.
void BM_BareLockFileCycle(benchmark::State& state) {
  Fixture fixture(0);
  const std::string path = kova::ipc::ObjectPath("mutex", "Harrowen_bench");
  std::unique_ptr<kova::ipc::shared_memory::SharedMutex> made(
      kova::ipc::shared_memory::SharedMutex::Create("bench"));  // makes the file
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return state.SkipWithError("no lock file");
    if (!BareLockUnlock(fd)) state.SkipWithError("lock failed");
    close(fd);
  }
}
BENCHMARK(BM_BareLockFileCycle);

// What every registry operation pays for its lock: an open named mutex locked and unlocked.
void BM_MutexLockUnlock(benchmark::State& state) {
  Fixture fixture(0);
  std::unique_ptr<kova::ipc::shared_memory::SharedMutex> mutex(
      kova::ipc::shared_memory::SharedMutex::Create("bench"));
  for (auto _ : state) {
    mutex->Lock();
    mutex->Unlock();
  }
  if (mutex->HasError()) state.SkipWithError("no lock file");
}
BENCHMARK(BM_MutexLockUnlock);

// Baseline of a kept mutex: an open-file-description write lock taken and dropped on a
// descriptor that stays open.
void BM_BareLockUnlock(benchmark::State& state) {
  Fixture fixture(0);
  const std::string path = kova::ipc::ObjectPath("mutex", "Harrowen_bench");
  std::unique_ptr<kova::ipc::shared_memory::SharedMutex> made(
      kova::ipc::shared_memory::SharedMutex::Create("bench"));  // makes the file
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return state.SkipWithError("no lock file");
  for (auto _ : state) {
    if (!BareLockUnlock(fd)) state.SkipWithError("lock failed");
  }
  close(fd);
}
BENCHMARK(BM_BareLockUnlock);

}  // namespace

BENCHMARK_MAIN();
