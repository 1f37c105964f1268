#include "ipc/runtime_directory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/testing/temp_dir.h"

namespace kova::ipc {
namespace {

class RuntimeDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.valid());
    base_ = runtime_.base().path();
  }
  void TearDown() override { ASSERT_TRUE(runtime_.Remove()); }
  test_support::ScopedRuntimeDir runtime_{"kova-rt-", "r"};
  std::string base_;
};

TEST_F(RuntimeDirectoryTest, CreatesPrivateFolders) {
  const std::string path = ObjectPath("pipe", "scene-1");
  EXPECT_EQ(path, base_ + "/r/pipe/scene-1");
  struct stat st {};
  ASSERT_EQ(lstat((base_ + "/r/pipe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RuntimeDirectoryTest, RefusesUnsafeNames) {
  for (const char* name : {"", ".", "..", "a/b", "../x"}) EXPECT_EQ(ObjectPath("shm", name), "") << name;
  // The explicit length 3 keeps the embedded NUL; without it the string would end after "a" and be
  // an ordinary name.
  EXPECT_EQ(ObjectPath("shm", std::string("a\0b", 3)), "");
  EXPECT_EQ(ObjectPath("pipe", std::string(120, 'x')), "");
}

TEST_F(RuntimeDirectoryTest, RefusesSymlinkAndOpenDirectory) {
  ASSERT_EQ(symlink("/tmp", (base_ + "/r").c_str()), 0);
  EXPECT_EQ(RuntimeDirectory(), "");
  // unlink removes the link itself and leaves /tmp alone, freeing the name for the second case.
  ASSERT_EQ(unlink((base_ + "/r").c_str()), 0);
  ASSERT_EQ(mkdir((base_ + "/r").c_str(), 0755), 0);
  EXPECT_EQ(RuntimeDirectory(), "");
}

TEST_F(RuntimeDirectoryTest, PrivateObjectCheck) {
  const std::string path = ObjectPath("shm", "obj");
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(IsPrivateObject(fd));
  ASSERT_EQ(fchmod(fd, 0644), 0);
  EXPECT_FALSE(IsPrivateObject(fd));
  close(fd);
}

}  // namespace
}  // namespace kova::ipc
