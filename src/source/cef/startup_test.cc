#include "src/source/cef/startup.h"

#include <errno.h>
#include <fcntl.h>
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

// Start-up events as the host hands them over: made before the process records its inherited
// descriptors, which it does once, so each test finds its own event on the record whichever
// test ran first. The observer is a duplicate that shows the count after the event is closed.
struct InheritedEvent {
  int event;
  int observer;
};
InheritedEvent MakeEvent() {
  const int event = eventfd(0, EFD_NONBLOCK);
  return {event, dup(event)};
}
const InheritedEvent kNamedEvent = MakeEvent();
const InheritedEvent kMissingMemoryEvent = MakeEvent();
const InheritedEvent kShortMemoryEvent = MakeEvent();
const bool kRecorded = (platform::RecordInheritedDescriptors(), true);

void WriteHandle(unsigned char* bytes, int count, int handle) {
  for (int i = 0; i < count; ++i) {
    bytes[i] = static_cast<unsigned char>(uint64_t(handle) >> (8 * i));
  }
}

TEST_F(SignalStartupTest, FindsTheNameAfterOtherPairsAndSignalsTheEventInTheMemory) {
  ASSERT_TRUE(kRecorded);
  ASSERT_GE(kNamedEvent.observer, 0);
  std::unique_ptr<SharedMemory> memory(SharedMemory::Create("abc", 8, false));
  ASSERT_FALSE(memory->HasError());
  EXPECT_EQ(memory->GetName(), "Harrowen_abc.shmem");
  auto* bytes = static_cast<unsigned char*>(memory->Map());
  ASSERT_NE(bytes, nullptr);
  WriteHandle(bytes, 8, kNamedEvent.event);

  char program[] = "browser_source";
  char first[] = "a=1 SyncMemName=abc ";  // malformed at the end, the name still counts
  char* argv[] = {program, first, nullptr};
  EXPECT_TRUE(SignalStartup(argv));
  uint64_t count = 0;
  EXPECT_EQ(read(kNamedEvent.observer, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(fcntl(kNamedEvent.event, F_GETFD), -1);  // closed once signalled
}

// A start-up memory that is missing, or shorter than its 8 bytes, answers true and leaves the
// event alone, even when the bytes that are there name it; nothing is made in a missing one's
// place.
TEST_F(SignalStartupTest, MissingOrShortMemoryAnswersTrueAndSignalsNothing) {
  for (const bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "short");
    const InheritedEvent& event = missing ? kMissingMemoryEvent : kShortMemoryEvent;
    ASSERT_GE(event.observer, 0);
    std::unique_ptr<SharedMemory> memory;
    if (!missing) {
      memory.reset(SharedMemory::Create("start", 4, false));
      auto* bytes = static_cast<unsigned char*>(memory->Map());
      ASSERT_NE(bytes, nullptr);
      WriteHandle(bytes, 4, event.event);
    }
    char program[] = "browser_source";
    char first[] = "SyncMemName=start";
    char* argv[] = {program, first, nullptr};
    EXPECT_TRUE(SignalStartup(argv));
    uint64_t count = 0;
    EXPECT_EQ(read(event.observer, &count, sizeof count), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_NE(fcntl(event.event, F_GETFD), -1);
    if (missing) {
      EXPECT_NE(access((runtime_.path() + "/shm/Harrowen_start.shmem").c_str(), F_OK), 0);
    }
  }
}

TEST_F(SignalStartupTest, WithoutTheNameNothingIsOpenedAndTheAnswerIsFalse) {
  char program[] = "browser_source";
  char first[] = "other=1";
  char* argv[] = {program, first, nullptr};
  EXPECT_FALSE(SignalStartup(argv));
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
  // The flag is process-wide, so it is cleared for tests that run later.
  g_quitRequested.store(false);
}

}  // namespace
}  // namespace kova::scene
