#include "src/source/cef/startup.h"

#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "ipc/shared_memory/shared_memory.h"
#include "platform/startup_event.h"

namespace kova::scene {
namespace {

using ipc::shared_memory::SharedMemory;

class SignalStartupTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.valid()); }
  test_support::ScopedRuntimeDir runtime_{"kova-startup-"};
};

// The event arrives as an eventfd recorded as inherited; its duplicate shows the signal after
// the process has closed the original.
TEST_F(SignalStartupTest, FindsTheNameAfterOtherPairsAndSignalsTheEventInTheMemory) {
  const int event = eventfd(0, EFD_NONBLOCK);
  ASSERT_GE(event, 0);
  const int observer = dup(event);
  platform::RecordInheritedDescriptors();

  std::unique_ptr<SharedMemory> memory(SharedMemory::Create("abc", 8, false));
  ASSERT_FALSE(memory->HasError());
  EXPECT_EQ(memory->GetName(), "Harrowen_abc.shmem");
  auto* bytes = static_cast<unsigned char*>(memory->Map());
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(uint64_t(event) >> (8 * i));

  char program[] = "browser_source";
  char first[] = "a=1 SyncMemName=abc ";  // malformed at the end, the name still counts
  char* argv[] = {program, first, nullptr};
  EXPECT_TRUE(SignalStartup(argv));
  uint64_t count = 0;
  EXPECT_EQ(read(observer, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u);
  close(observer);
}

TEST_F(SignalStartupTest, WithoutTheNameNothingIsOpenedAndTheAnswerIsFalse) {
  char program[] = "browser_source";
  char first[] = "other=1";
  char* argv[] = {program, first, nullptr};
  EXPECT_FALSE(SignalStartup(argv));
}

TEST_F(SignalStartupTest, MissingMemoryStillAnswersTrueAndSignalsNothing) {
  char program[] = "browser_source";
  char first[] = "SyncMemName=nothere";
  char* argv[] = {program, first, nullptr};
  EXPECT_TRUE(SignalStartup(argv));
}

TEST(ConsoleCtrlHandler, StopTypesSetTheQuitFlagOthersPassOn) {
  struct Case {
    uint32_t type;
    int answer;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 0}, Case{5, 0}, Case{6, 0}}) {
    g_quitRequested.store(false);
    EXPECT_EQ(ConsoleCtrlHandler(c.type), c.answer) << c.type;
    EXPECT_EQ(g_quitRequested.load(), c.answer == 1) << c.type;
  }
  g_quitRequested.store(false);
}

}  // namespace
}  // namespace kova::scene
