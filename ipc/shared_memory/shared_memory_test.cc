/*
 * Exercises SharedMemory through its public interface and compares the answers with the file on
 * disk, with other objects of the same name and, in one case, with a child process. The fixtures
 * hold a ScopedRuntimeDirectory whose path() is the root where the tests look for the shm and
 * mutex folders. The last, parameterized test plants an unacceptable object under both a block's
 * name and a lock file's name, then expects SharedMemory and SharedMutex alike to refuse it.
 */
#include "ipc/shared_memory/shared_memory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ipc/shared_memory/shared_mutex.h"
#include "ipc/testing/test_process.h"

namespace kova::ipc::shared_memory {
namespace {

using testing::ChildProcess;
using testing::ScopedRuntimeDirectory;

// Create never answers null, so tests call through the result at once and learn of failures from
// HasError. A temporary result closes its descriptor at the end of the full expression.
std::unique_ptr<SharedMemory> Memory(const char* name, uint32_t size, bool openExisting) {
  return std::unique_ptr<SharedMemory>(SharedMemory::Create(name, size, openExisting));
}

class SharedMemoryTest : public ::testing::Test {
 protected:
  // Spelled out by hand instead of using GetName, so a change of the naming rule fails here:
  // "block" gives shm/Harrowen_block.shmem.
  std::string ShmPath(const std::string& name) {
    return dir_.path() + "/shm/Harrowen_" + name + ".shmem";
  }
  ScopedRuntimeDirectory dir_;
};

TEST_F(SharedMemoryTest, CreatesZeroedPrivateBlock) {
  auto memory = Memory("block", 8192, false);
  ASSERT_FALSE(memory->HasError());
  EXPECT_EQ(memory->GetName(), "Harrowen_block.shmem");
  EXPECT_EQ(memory->GetSize(), 8192u);
  EXPECT_GE(memory->GetHandle(), 0);
  auto* bytes = static_cast<const uint8_t*>(memory->Map());
  ASSERT_NE(bytes, nullptr);
  for (size_t i = 0; i < 8192; ++i) ASSERT_EQ(bytes[i], 0) << i;

  struct stat st {};
  // lstat does not follow links, so the checks below describe the name itself.
  ASSERT_EQ(lstat(ShmPath("block").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 8192);
  // The atomic creation leaves no temporary file behind.
  size_t files = 0;
  // The iterator also lists dot files, so a leftover ".tmp-" file would make the count 2.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/shm")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(SharedMemoryTest, CreatingAnExistingNameMapsItsContentAcrossProcesses) {
  ChildProcess child([](testing::Channel& channel) {
    auto memory = Memory("shared", 4096, false);
    auto* bytes = static_cast<char*>(memory->Map());
    if (bytes == nullptr) return false;
    std::strcpy(bytes + 100, "from the child");
    return channel.Send('w') && channel.Expect('q');
  });
  // Waiting for 'w' makes the child the creator and its text complete; the object made next must
  // then adopt the block. The child keeps its mapping until 'q'.
  ASSERT_TRUE(child.channel().Expect('w'));
  auto memory = Memory("shared", 4096, false);
  auto* bytes = static_cast<char*>(memory->Map());
  ASSERT_NE(bytes, nullptr);
  EXPECT_STREQ(bytes + 100, "from the child");
  child.channel().Send('q');
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(SharedMemoryTest, MapIsCachedAndUnmapMapsAgain) {
  auto memory = Memory("cached", 4096, false);
  void* first = memory->Map();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(memory->Map(), first);
  static_cast<char*>(first)[7] = 42;
  memory->Unmap();
  auto* again = static_cast<char*>(memory->Map());
  ASSERT_NE(again, nullptr);
  // The address may differ after Unmap, so the content is compared. The store survives because the
  // view is MAP_SHARED over a descriptor that stays open.
  EXPECT_EQ(again[7], 42);
}

TEST_F(SharedMemoryTest, OpenExistingIsReadOnlyAndNeedsTheBlock) {
  auto missing = Memory("absent", 4096, true);
  EXPECT_TRUE(missing->HasError());
  EXPECT_EQ(missing->Map(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(ShmPath("absent")));

  auto writer = Memory("present", 4096, false);
  static_cast<char*>(writer->Map())[0] = 'x';
  auto reader = Memory("present", 4096, true);
  ASSERT_FALSE(reader->HasError());
  auto* view = static_cast<const char*>(reader->Map());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], 'x');
  // F_GETFL also returns status flags, hence the mask. The descriptor is checked because a store
  // through the PROT_READ view would crash the test.
  EXPECT_EQ(fcntl(reader->GetHandle(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_F(SharedMemoryTest, NeverResizesAndRefusesALargerMap) {
  auto small = Memory("sized", 4096, false);
  ASSERT_NE(small->Map(), nullptr);
  auto large = Memory("sized", 16384, false);
  // Adopting a smaller block is no error. Only Map compares sizes: 4096 < 16384, so it answers
  // null.
  EXPECT_FALSE(large->HasError());
  EXPECT_EQ(large->Map(), nullptr);
  EXPECT_EQ(Memory("sized", 16384, true)->Map(), nullptr);
  EXPECT_EQ(std::filesystem::file_size(ShmPath("sized")), 4096u);
  // A smaller map of a larger block is fine.
  EXPECT_NE(Memory("sized", 1024, true)->Map(), nullptr);
}

TEST_F(SharedMemoryTest, UnlinkRemovesOnlyItsOwnBlock) {
  auto first = Memory("gone", 4096, false);
  auto* view = static_cast<char*>(first->Map());
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(first->Unlink());
  EXPECT_TRUE(Memory("gone", 4096, true)->HasError());
  view[0] = 1;  // the mapping outlives the name

  auto second = Memory("gone", 4096, false);
  ASSERT_FALSE(second->HasError());
  EXPECT_EQ(static_cast<char*>(second->Map())[0], 0);  // a new block, not the unlinked one
  // The name now belongs to the second block. The first object still holds its old file open, so
  // that inode number cannot be reused and the comparison cannot match by accident.
  EXPECT_FALSE(first->Unlink());
  EXPECT_TRUE(std::filesystem::exists(ShmPath("gone")));
}

TEST_F(SharedMemoryTest, BadNamesAndSizesAreErrors) {
  for (const char* name : {"a/b", "/", "../up"}) {
    EXPECT_TRUE(Memory(name, 4096, false)->HasError()) << name;
  }
  EXPECT_TRUE(Memory(nullptr, 4096, false)->HasError());
  // Size 0 is an error only when creating: the constructor then skips both open and create,
  // leaving no descriptor.
  EXPECT_TRUE(Memory("empty", 0, false)->HasError());
  EXPECT_TRUE(std::unique_ptr<SharedMutex>(SharedMutex::Create(nullptr))->HasError());
  EXPECT_TRUE(std::unique_ptr<SharedMutex>(SharedMutex::Create("a/b"))->HasError());
}

// Objects that are not private to us are refused by both wrappers, whoever tries to use them.
struct UnsafeObject {
  // Also the suffix of the generated test name, so it must be unique and made of characters valid
  // there.
  const char* label;
  // Prepares `path` (the object's file, whose folder exists); false to skip the case.
  std::function<bool(const std::string& path)> prepare;
};

class UnsafeObjectTest : public ::testing::TestWithParam<UnsafeObject> {
 protected:
  ScopedRuntimeDirectory dir_;
};

// fchmod sets the final mode because the umask trims the one given to open: under umask 022, 0602
// would become 0600 and the file would be acceptable. The size exceeds the 4096 bytes mapped
// later, so a null Map cannot be blamed on a short file.
bool MakeFile(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_EXCL, 0600);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, 65536) == 0 && fchmod(fd, mode) == 0;
  close(fd);
  return ok;
}

TEST_P(UnsafeObjectTest, IsRefused) {
  // Ensure the folders exist, then plant the object under both kinds of name.
  ASSERT_TRUE(Memory("probe", 16, false)->Unlink());
  ASSERT_FALSE(std::unique_ptr<SharedMutex>(SharedMutex::Create("probe"))->HasError());
  const std::string shm = dir_.path() + "/shm/Harrowen_x.shmem";
  const std::string mutex = dir_.path() + "/mutex/Harrowen_x";
  if (!GetParam().prepare(shm) || !GetParam().prepare(mutex)) {
    GTEST_SKIP() << "needs root";
  }
  EXPECT_TRUE(Memory("x", 4096, false)->HasError());
  EXPECT_EQ(Memory("x", 4096, false)->Map(), nullptr);
  // For the directory case this differs from the read-write open, which the system itself rejects:
  // a directory can be opened read-only, so the check on the descriptor has to refuse it.
  EXPECT_TRUE(Memory("x", 4096, true)->HasError());
  std::unique_ptr<SharedMutex> lock(SharedMutex::Create("x"));
  EXPECT_TRUE(lock->HasError());
  // Returns at once because no lock record was opened.
  lock->Lock();  // does nothing
  EXPECT_FALSE(lock->IsLocked());
}

INSTANTIATE_TEST_SUITE_P(
    Objects, UnsafeObjectTest,
    ::testing::Values(
        UnsafeObject{"GroupReadable",
                     [](const std::string& path) { return MakeFile(path, 0640); }},
        UnsafeObject{"OtherWritable",
                     [](const std::string& path) { return MakeFile(path, 0602); }},
        UnsafeObject{"Symlink",
                     [](const std::string& path) {
                       std::string target = path + ".target";
                       // The target is private by itself, which leaves the link as the only ground
                       // for refusal.
                       return MakeFile(target, 0600) &&
                              symlink(target.c_str(), path.c_str()) == 0;
                     }},
        UnsafeObject{"Directory",
                     [](const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }},
        UnsafeObject{"ForeignOwner",
                     [](const std::string& path) {
                       // As root: a file owned by "nobody", otherwise private.
                       const passwd* nobody = getpwnam("nobody");
                       // Giving a file to another user needs root. Root can also open it whatever
                       // its owner, so the refusal must come from the ownership check.
                       if (geteuid() != 0 || nobody == nullptr) return false;
                       return MakeFile(path, 0600) &&
                              chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
                     }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kova::ipc::shared_memory
