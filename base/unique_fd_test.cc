#include "base/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "base/check.h"

namespace kova {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Two fresh descriptors (the ends of a pipe), owned by the test until handed to a UniqueFd.
struct Pair {
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  int a() const { return fds[0]; }
  int b() const { return fds[1]; }
};

TEST(UniqueFdTest, EachWayOfLettingGoClosesExactlyTheOwnedDescriptor) {
  Pair p;
  {
    UniqueFd owner(p.a());
    EXPECT_EQ(owner.get(), p.a());
    EXPECT_TRUE(owner.valid());
  }
  EXPECT_FALSE(IsOpen(p.a()));  // destroyed

  Pair q;
  UniqueFd owner(q.a());
  owner.reset(q.b());
  EXPECT_FALSE(IsOpen(q.a()));  // reset closes the old one
  EXPECT_TRUE(IsOpen(q.b()));   // and keeps the new one open
  owner.reset();
  EXPECT_FALSE(IsOpen(q.b()));
  EXPECT_FALSE(owner.valid());
  EXPECT_EQ(owner.get(), -1);
}

TEST(UniqueFdTest, ReleaseHandsTheDescriptorOutOpen) {
  Pair p;
  int released;
  {
    UniqueFd owner(p.a());
    released = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_EQ(released, p.a());
  EXPECT_TRUE(IsOpen(released));
  close(released);
  close(p.b());
}

TEST(UniqueFdTest, MovingTransfersOwnershipAndAssignmentClosesTheTargetsOld) {
  Pair p;
  UniqueFd first(p.a());
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), p.a());

  UniqueFd third(p.b());
  third = std::move(second);
  EXPECT_FALSE(IsOpen(p.b()));  // third's old descriptor
  EXPECT_TRUE(IsOpen(p.a()));
  EXPECT_EQ(third.get(), p.a());
  EXPECT_FALSE(second.valid());

  UniqueFd& same = third;
  third = std::move(same);  // a self-move keeps the descriptor
  EXPECT_TRUE(IsOpen(p.a()));
  EXPECT_EQ(third.get(), p.a());
}

TEST(UniqueFdDeathTest, ResettingToTheOwnedDescriptorIsCaught) {
  if (!KOVA_CHECKS_ACTIVE) GTEST_SKIP() << "checks are compiled out in this build";
  Pair p;
  UniqueFd owner(p.a());
  EXPECT_DEATH(owner.reset(p.a()), "must not be reset to its own descriptor");
  close(p.b());
}

}  // namespace
}  // namespace kova
