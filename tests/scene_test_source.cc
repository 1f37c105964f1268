// A small scene source for the end-to-end tests, built on SourceImpl. It pairs like any source
// (joins a listed host, else lists itself), accepts every set-up, creates --windows N windows
// after each accepted set-up, each with a buffer of the window's size, and takes its further
// behaviour from KeyDown events on its windows (tests/scene_test_pattern.h). Everything the
// listener hears is appended as one line to the --log file, so a test can tell what reached
// the source and what was dropped.
//
//   scene_test_source [SyncMemName=NAME] [--log PATH] [--windows N] [--autopaint]
//                     [--timeout SECONDS]
//
// With SyncMemName the start-up event of the host is signalled once the source has joined or
// listed itself. The program ends on Quit, on SIGTERM/SIGINT, or after --timeout seconds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "proto/scene_protocol.h"
#include "scene/source.h"
#include "tests/scene_test_pattern.h"
#include "tests/test_source_main.h"

namespace {

using kova::scene::ImageBufferHeader;
using kova::scene::SceneRect;
using kova::scene::SourceWindowImpl;
using kova::scene_test::PatternPixel;

// Appends whole lines with one write each, so that a reader never sees half a line.
class Log {
 public:
  void Open(const char* path) { fd_ = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }
  ~Log() {
    if (fd_ >= 0) close(fd_);
  }
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (fd_ < 0) return;
    char text[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text) - 1, format, args);
    va_end(args);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof(text)) - 2) n = sizeof(text) - 2;
    text[n++] = '\n';
    (void)!write(fd_, text, n);
  }

 private:
  int fd_ = -1;
};

// The host's start-up event: SyncMemName names an 8-byte memory holding, little-endian, the
// number of an eventfd (or FIFO) the host let us inherit. It is signalled and closed only when
// it is an open descriptor of one of those kinds.
void SignalStartup(const std::string& name) {
  const std::optional<uint64_t> number = kova::test_source::ReadStartupNumber(name);
  if (!number || *number > 1 << 20) return;
  const int fd = static_cast<int>(*number);
  if (fd <= 2 || fcntl(fd, F_GETFD) < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  char link[64];
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(path, link, sizeof(link) - 1);
  const bool isEventFd = n > 0 && std::string(link, n) == "anon_inode:[eventfd]";
  if (!isEventFd && !S_ISFIFO(st.st_mode)) return;
  const uint64_t one = 1;
  (void)!write(fd, &one, sizeof(one));
  close(fd);
}

class TestListener : public kova::scene::SourceListener {
 public:
  TestListener(kova::scene::SourceImpl* source, Log* log, int windows, bool autopaint)
      : source_(source), log_(log), windowCount_(windows), autopaint_(autopaint) {}

  void OnSceneSetup(const kova::scene::SceneSetupParams& params) override {
    log_->Line("setup %u %d", params.requestId, params.createWindow ? 1 : 0);
    source_->SendSceneSetupReply(kova::test_source::AcceptedSetup(params));
    for (int i = 0; i < windowCount_; ++i) {
      std::shared_ptr<SourceWindowImpl> window;
      source_->CreateWindow(window, params.window, 0);
      if (!window) continue;
      const uint32_t width = static_cast<uint32_t>(params.window.right - params.window.left);
      const uint32_t height = static_cast<uint32_t>(params.window.bottom - params.window.top);
      window->CreateBuffer(ImageBufferHeader{width, height, width * 4});
      if (autopaint_) Paint(*window, width, height, true, 1);
      windows_.push_back(Window{window, width, height});
    }
  }

  void OnDisconnected() override { log_->Line("disconnected"); }

  void OnTargetCoordinateSystem(const SceneRect& r) override {
    log_->Line("coords %d %d %d %d", r.top, r.left, r.bottom, r.right);
  }

  void OnTargetScreenInfoChanged(const kova::scene::TargetScreenInfo& info) override {
    log_->Line("screen %g %d %d", info.deviceScaleFactor, info.depth, info.depthPerComponent);
  }

  void OnInputEvent(const std::shared_ptr<SourceWindowImpl>& window,
                    const kova::scene::SceneInputEvent& e) override {
    log_->Line("input %u %d %d %d %d %u %u", window->windowId(), e.type, e.code, e.x, e.y,
               e.modifiers, e.character);
    if (e.type != static_cast<int32_t>(kova::scene::InputEventType::KeyDown)) return;
    Window* w = Find(window->windowId());
    if (!w) return;
    namespace t = kova::scene_test;
    switch (e.code) {
      case t::kKeyPaint:
        Paint(*window, w->width, w->height, false, static_cast<uint32_t>(e.x));
        break;
      case t::kKeyFullPaint:
        Paint(*window, w->width, w->height, true, static_cast<uint32_t>(e.x));
        break;
      case t::kKeyMove:
        window->SetBounds(SceneRect{e.y, e.x, e.y + static_cast<int32_t>(w->height),
                                    e.x + static_cast<int32_t>(w->width)});
        break;
      case t::kKeyNewBuffer:
        if (e.x > 0 && e.y > 0) {
          w->width = static_cast<uint32_t>(e.x);
          w->height = static_cast<uint32_t>(e.y);
          window->CreateBuffer(ImageBufferHeader{w->width, w->height, w->width * 4});
        }
        break;
      case t::kKeyAnimate:
        for (int32_t seed = 1; seed <= e.x; ++seed) {
          Paint(*window, w->width, w->height, true, static_cast<uint32_t>(seed));
        }
        break;
      case t::kKeyStamp:
        PaintStamp(*window);
        break;
      case t::kKeyCursor:
        window->SetCursor(e.x);
        break;
      case t::kKeyClose:
        window->Close();
        break;
      default:
        break;
    }
  }

  void OnFocus(const std::shared_ptr<SourceWindowImpl>& window, bool focused) override {
    log_->Line("focus %u %d", window->windowId(), focused ? 1 : 0);
  }

  void OnQuit() override {
    log_->Line("quit");
    kova::test_source::QuitRequested() = true;
  }

  // Windows are released before the source.
  void ReleaseWindows() { windows_.clear(); }

 private:
  struct Window {
    std::shared_ptr<SourceWindowImpl> window;
    uint32_t width;
    uint32_t height;
  };

  Window* Find(uint32_t id) {
    for (Window& w : windows_) {
      if (w.window->windowId() == id) return &w;
    }
    return nullptr;
  }

  static void PaintStamp(SourceWindowImpl& window) {
    uint32_t stamp[2];
    const SceneRect rect{0, 0, 1, 2};
    window.BeginPaint(stamp, sizeof(stamp));
    const uint64_t now = kova::GetMonotonicTimeNs();
    stamp[0] = static_cast<uint32_t>(now);
    stamp[1] = static_cast<uint32_t>(now >> 32);
    window.Blit(rect, rect);
    window.EndPaint();
  }

  // One paint of a source image of the window's size: the whole image, or the three blits of
  // the pattern header.
  static void Paint(SourceWindowImpl& window, uint32_t width, uint32_t height, bool full,
                    uint32_t seed) {
    std::vector<uint32_t> image(static_cast<size_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x)
        image[static_cast<size_t>(y) * width + x] = PatternPixel(x, y, seed);
    }
    window.BeginPaint(image.data(), width * 4);
    if (full) {
      const SceneRect all{0, 0, static_cast<int32_t>(height), static_cast<int32_t>(width)};
      window.Blit(all, all);
    } else {
      for (const auto& b : kova::scene_test::PaintBlits(static_cast<int32_t>(width),
                                                        static_cast<int32_t>(height))) {
        window.Blit(b.dst, b.src);
      }
    }
    window.EndPaint();
  }

  kova::scene::SourceImpl* source_;
  Log* log_;
  int windowCount_;
  bool autopaint_;
  std::vector<Window> windows_;
};

}  // namespace

// "fds 0 1 2 3": the descriptors this process started with, in ascending order.
std::string OpenDescriptors() {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);
  }
  std::string text = "fds";
  for (int fd : fds) text += " " + std::to_string(fd);
  return text;
}

int main(int argc, char** argv) {
  const std::string inherited = OpenDescriptors();
  kova::test_source::InstallSignalHandlers();

  kova::test_source::Arguments arguments;
  Log log;
  int windows = 0;
  bool autopaint = false;
  const bool parsed = kova::test_source::ParseArguments(
      argc, argv, "scene_test_source", &arguments,
      [&](const std::string& a, int count, char** values, int& next) {
        if (a == "--log" && next < count) {
          log.Open(values[next++]);
        } else if (a == "--windows" && next < count) {
          windows = std::atoi(values[next++]);
        } else if (a == "--autopaint") {
          autopaint = true;
        } else {
          return false;
        }
        return true;
      });
  if (!parsed) return 1;

  auto source = std::make_unique<kova::scene::SourceImpl>("Scene CEF v0.1",
                                                          kova::scene::IPCTransformOptions{}, true);
  auto listener = std::make_shared<TestListener>(source.get(), &log, windows, autopaint);
  source->AddListener(listener);
  log.Line("%s", inherited.c_str());
  log.Line("started");
  if (!arguments.syncMemName.empty()) SignalStartup(arguments.syncMemName);

  kova::test_source::RunUntilQuit(arguments.timeoutMs, [&] { source->Update(); });
  source->RemoveListener(listener);
  listener->ReleaseWindows();
  source.reset();
  log.Line("ended");
  return 0;
}
