#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "platform/console_control.h"
#include "platform/input_metrics.h"
#include "platform/startup_event.h"

namespace kova::platform {
namespace {

struct ScanCase {
  uint32_t vk;
  uint32_t scan;
};

class ScanCodes : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanCodes, UsLayoutSetOne) {
  EXPECT_EQ(MapVirtualKeyW(GetParam().vk, MAPVK_VK_TO_VSC), GetParam().scan)
      << std::hex << GetParam().vk;
}

// Letters are taken from the ends of the keyboard rows, where a slip in the running count would
// show: Q starts its row at 0x10, so P, nine keys on, is 0x19, and M is 0x2C + 6 = 0x32. The last
// two cases check a zero entry inside the table and a code beyond its 256 entries.
INSTANTIATE_TEST_SUITE_P(
    Keys, ScanCodes,
    testing::Values(ScanCase{0x41, 0x1E} /* A */, ScanCase{0x51, 0x10} /* Q */,
                    ScanCase{0x50, 0x19} /* P */, ScanCase{0x4C, 0x26} /* L */,
                    ScanCase{0x5A, 0x2C} /* Z */, ScanCase{0x4D, 0x32} /* M */,
                    ScanCase{0x31, 0x02} /* 1 */, ScanCase{0x30, 0x0B} /* 0 */,
                    ScanCase{0x0D, 0x1C} /* Enter */, ScanCase{0x1B, 0x01} /* Escape */,
                    ScanCase{0x70, 0x3B} /* F1 */, ScanCase{0x79, 0x44} /* F10 */,
                    ScanCase{0x7B, 0x58} /* F12 */, ScanCase{0x25, 0x4B} /* Left */,
                    ScanCase{0x60, 0x52} /* Numpad 0 */, ScanCase{0xBA, 0x27} /* ; */,
                    ScanCase{0x07, 0x00} /* unassigned */, ScanCase{0x1FF, 0x00}));

TEST(InputMetrics, DesktopDefaults) {
  EXPECT_EQ(GetDoubleClickTime(), 500u);
  EXPECT_EQ(GetSystemMetrics(SM_CXDOUBLECLK), 4);
  EXPECT_EQ(GetSystemMetrics(SM_CYDOUBLECLK), 4);
  EXPECT_EQ(MapVirtualKeyW(0x41, 1), 0u);
}

// Runs in a child so that the process-wide descriptor record starts empty.
template <typename Body>
int InChild(Body body) {
  const pid_t pid = fork();
  // _exit skips the exit handlers and stdio flushing inherited from the test runner, which would
  // otherwise run a second time in the child.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // 100 lies outside the codes the bodies return, so death by a signal can't be mistaken for a
  // failed step.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(StartupEvent, SignalsAndClosesInheritedEventFd) {
  EXPECT_EQ(InChild([] {
              const int efd = eventfd(0, 0);
              const int dup_fd = dup(efd);  // a second handle to read the count through
              RecordInheritedDescriptors();
              if (!SignalStartupEvent(static_cast<uint64_t>(efd))) return 1;
              if (fcntl(efd, F_GETFD) != -1) return 2;  // closed
              uint64_t count = 0;
              // Both descriptors share one counter, so the 1 written through efd is still readable
              // here after efd is closed.
              if (read(dup_fd, &count, sizeof count) != sizeof count || count != 1) return 3;
              return 0;
            }),
            0);
}

TEST(StartupEvent, SignalsInheritedFifo) {
  EXPECT_EQ(InChild([] {
              int p[2];
              if (pipe(p) != 0) return 1;
              RecordInheritedDescriptors();
              if (!SignalStartupEvent(static_cast<uint64_t>(p[1]))) return 2;
              char c = 0;
              return read(p[0], &c, 1) == 1 && c == 1 ? 0 : 3;
            }),
            0);
}

TEST(StartupEvent, RefusesWhatIsNotAnInheritedEvent) {
  EXPECT_EQ(InChild([] {
              const int file = open("/dev/null", O_WRONLY);
              RecordInheritedDescriptors();
              // Takes the lowest free number, the one the directory stream held while recording,
              // so this also checks that the recorder leaves out its own descriptor.
              const int late = eventfd(0, 0);  // opened after start: not the host's
              if (SignalStartupEvent(static_cast<uint64_t>(file))) return 1;
              if (fcntl(file, F_GETFD) == -1) return 2;  // a refused descriptor stays open
              if (SignalStartupEvent(static_cast<uint64_t>(late))) return 3;
              if (SignalStartupEvent(999)) return 4;
              if (SignalStartupEvent(~0ull)) return 5;
              return 0;
            }),
            0);
}

// Standard input, output and error are never the start-up event, even when they are an
// inherited FIFO or eventfd: a zeroed start-up memory must not make the process write to and
// close its own standard input.
TEST(StartupEvent, StandardDescriptorsAreNeverTheEvent) {
  for (const int standard : {0, 1, 2}) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(testing::Message() << "descriptor " << standard
                                      << (fifo ? " fifo" : " eventfd"));
      EXPECT_EQ(InChild([standard, fifo] {
                  int p[2];
                  if (fifo ? pipe2(p, O_NONBLOCK) != 0 : (p[0] = eventfd(0, EFD_NONBLOCK)) < 0) {
                    return 1;
                  }
                  const int observer = fifo ? p[0] : dup(p[0]);
                  if (dup2(fifo ? p[1] : p[0], standard) != standard) return 2;
                  RecordInheritedDescriptors();
                  if (SignalStartupEvent(static_cast<uint64_t>(standard))) return 3;
                  if (fcntl(standard, F_GETFD) == -1) return 4;  // still open
                  uint64_t data = 0;
                  if (read(observer, &data, sizeof data) != -1 || errno != EAGAIN) return 5;
                  return 0;
                }),
                0);
    }
  }
}

std::atomic<uint32_t> g_seen{99};
int RecordingHandler(uint32_t type) {
  g_seen.store(type);
  return type != CTRL_BREAK_EVENT;  // refuse one type to see it pass on
}

TEST(ConsoleControl, SignalsBecomeControlTypes) {
  EXPECT_EQ(InChild([] {
              if (!SetConsoleCtrlHandler(RecordingHandler, true)) return 1;
              const struct { int signo; uint32_t type; } cases[] = {
                  {SIGINT, CTRL_C_EVENT}, {SIGHUP, CTRL_CLOSE_EVENT}, {SIGTERM, CTRL_CLOSE_EVENT}};
              for (const auto& c : cases) {
                g_seen.store(99);
                raise(c.signo);
                if (g_seen.load() != c.type) return 2;
              }
              // The default action would kill the child and turn the result into 100.
              raise(SIGPIPE);  // ignored
              return 0;
            }),
            0);
  // A refused type takes the default action: SIGQUIT ends the child by that signal.
  const pid_t pid = fork();
  // Forked by hand because InChild reduces any signal death to 100, and here the signal number
  // matters.
  if (pid == 0) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    SetConsoleCtrlHandler(RecordingHandler, true);
    raise(SIGQUIT);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT);
}

}  // namespace
}  // namespace kova::platform
