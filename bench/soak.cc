// Soak: the browser process through many window lifetimes, to show that nothing it holds grows.
//
// Run: build/bench/soak [--cycles N] [--warmup N] [--settle-seconds N] [--program PATH]
//
// The reference host (tests/browser_session.h) starts build/src/browser_source in a fresh
// runtime directory, against a loopback page server. Two windows stay open throughout (an
// animated page and a static one). Each cycle then creates a third window, navigates it and
// waits for the load, moves it (MoveWindow with new bounds and a new buffer size; the cycle
// waits for SceneWindowUpdated, the new SceneBufferCreated and one paint into it) and destroys
// it (waits for SceneWindowDestroyed). `--warmup` cycles (default 10) run first; then the start
// figures are taken, `--cycles` cycles (default 1000) run and the end figures are taken.
//
// Before each set of figures the program keeps pumping and samples every 500 ms, for at most
// `--settle-seconds` (default 30): the start figures are taken once three samples in a row agree,
// the end figures once they equal the start figures (or when the time is up). Chromium ends
// renderer processes and idle pool threads some time after a page goes away; the settle time
// lets it do so, it does not hide anything that stays.
//
// Output on stdout, one figure a line, "NAME VALUE", stable for scripts (diagnostics go to
// stderr):
//   soak.warmup N                      warm-up cycles run before the start figures
//   soak.cycles N                      cycles completed after the start figures
//   soak.seconds S                     wall time of those cycles
//   soak.cycles_per_second R
//   soak.cycle_failures N              cycles whose waits timed out (the run stops at the first)
//   soak.fds.start N / soak.fds.end N                  open descriptors of browser_source
//   soak.threads.start N / soak.threads.end N          threads of browser_source
//   soak.pss_kb.start N / soak.pss_kb.end N            PSS of browser_source, KiB
//   soak.pss_kb.tolerance N            growth allowed for browser_source's PSS, KiB
//   soak.tree.processes.start N / .end N               browser_source and every descendant
//   soak.tree.fds.start N / .end N                     descriptors of that tree
//   soak.tree.threads.start N / .end N                 threads of that tree
//   soak.tree.pss_kb.start N / .end N                  PSS of that tree, KiB
//   soak.tree.pss_kb.tolerance N       growth allowed for the tree's PSS, KiB
//   soak.runtime_files.start N / .end N                entries below the runtime directory
//   soak.runtime_files.added NAME      one line per entry present at the end only
//   soak.runtime_files.removed NAME    one line per entry present at the start only
//   soak.verdict pass | soak.verdict fail FIGURE...    the figures that did not return
// Start figures are printed as soon as they are taken. Exit status: 0 pass, 1 fail (a figure did
// not return, or a cycle failed), 2 the run could not start.
//
// The verdict: descriptors, threads, processes and runtime-directory entries, of browser_source
// and of the tree, must equal their start values exactly. PSS may grow by a tolerance: the
// process allocates lazily (malloc keeps freed chunks and arenas, the frame decoder and protobuf
// keep their largest buffers, a page's V8 heap and the compositor's caches grow until their
// next collection), so PSS is not flat even without a leak. browser_source may grow by 4 MiB
// (about one 1280x720 frame) and the tree by 10 % of its start value. A leak per cycle shows
// far above both: a lost frame buffer is 3.5 GiB over 1,000 cycles, 4 KiB a cycle already
// exceeds the 4 MiB, and a target left open keeps a renderer process (the process count) of
// 20 MiB or more.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "proto/browser/browser.pb.h"
#include "proto/browser/browser_protocol.h"
#include "tests/browser_session.h"

namespace {

using kova::browser_test::BrowserSession;
using kova::browser_test::Event;
using kova::scene::browser::BrowserMessageId;

constexpr int32_t kWidth = 640, kHeight = 360;
constexpr uint32_t kWaitMs = 20000;
constexpr int64_t kSourcePssToleranceKb = 4 * 1024;
constexpr int64_t kTreePssTolerancePercent = 10;

const std::map<std::string, std::string>& Pages() {
  static const std::map<std::string, std::string> pages = {
      {"/animated",
       "<html><style>body{margin:0;background:#fff}#m{position:absolute;left:300px;top:150px;"
       "width:40px;height:40px;background:#08f;animation:s 1s linear infinite}"
       "@keyframes s{to{transform:rotate(360deg)}}</style><body><div id=m></div></body></html>"},
      {"/static",
       "<html><style>body{margin:0;background:#fff}</style><body><p>Still.</p></body></html>"},
      // The cycled window: a title, a console line, a timer and an animation, so that every
      // cycle goes through the page events and paints into each buffer it is given.
      {"/cycle",
       "<html><head><title>cycle</title><style>body{margin:0;background:#eee}#c{position:"
       "absolute;left:20px;top:20px;width:30px;height:30px;background:#f80;animation:p .5s "
       "linear infinite alternate}@keyframes p{to{left:200px}}</style></head><body><div id=c>"
       "</div><script>console.log('cycle page');let n=0;setInterval(()=>{document.title="
       "'cycle '+(++n)},100);</script></body></html>"},
  };
  return pages;
}

// ---- Figures from /proc -----------------------------------------------------------------------

// Entries of a /proc directory listing (fd, task), -1 when it cannot be read (the process ended
// or is not ours to inspect).
int64_t CountEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  closedir(dir);
  return count;
}

int64_t PssKb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.compare(0, 4, "Pss:") == 0) return std::strtoll(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

// The parent of `pid` from /proc/PID/stat (the field after the parenthesised name, which may
// itself hold spaces and parentheses); 0 when the process is gone.
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos || end + 4 > text.size()) return 0;
  return static_cast<pid_t>(std::strtol(text.c_str() + end + 4, nullptr, 10));
}

// `root` and all its descendants, root first.
std::vector<pid_t> Descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = opendir("/proc")) {
    while (const dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      children.emplace(ParentOf(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
    }
    closedir(dir);
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

// Every entry below `root` by its relative path, directories with a trailing '/'.
std::set<std::string> ListTree(const std::string& root) {
  std::set<std::string> names;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string name = std::filesystem::relative(it->path(), root, error).string();
    if (it->is_directory(error)) name += '/';
    names.insert(std::move(name));
  }
  return names;
}

struct Figures {
  int64_t fds = 0, threads = 0, pssKb = 0;
  int64_t treeProcesses = 0, treeFds = 0, treeThreads = 0, treePssKb = 0;
  std::set<std::string> runtimeFiles;

  // The figures that must return exactly.
  bool SameCounts(const Figures& o) const {
    return fds == o.fds && threads == o.threads && treeProcesses == o.treeProcesses &&
           treeFds == o.treeFds && treeThreads == o.treeThreads && runtimeFiles == o.runtimeFiles;
  }
};

Figures Measure(pid_t source, const std::string& runtimeDir) {
  Figures f;
  const std::string base = "/proc/" + std::to_string(source);
  f.fds = CountEntries(base + "/fd");
  f.threads = CountEntries(base + "/task");
  f.pssKb = PssKb(source);
  for (pid_t pid : Descendants(source)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const int64_t fds = CountEntries(dir + "/fd");
    const int64_t threads = CountEntries(dir + "/task");
    const int64_t pss = PssKb(pid);
    if (threads < 0) continue;  // ended while we looked
    ++f.treeProcesses;
    f.treeFds += std::max<int64_t>(fds, 0);
    f.treeThreads += threads;
    f.treePssKb += std::max<int64_t>(pss, 0);
  }
  f.runtimeFiles = ListTree(runtimeDir);
  return f;
}

// ---- The run ----------------------------------------------------------------------------------

struct Options {
  long cycles = 1000;
  long warmup = 10;
  long settleSeconds = 30;
  std::string program = KOVA_BROWSER_SOURCE;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    auto number = [&](long* out) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0) return false;
      *out = value;
      return true;
    };
    if (arg == "--cycles" && hasValue) {
      if (!number(&options->cycles)) return false;
    } else if (arg == "--warmup" && hasValue) {
      if (!number(&options->warmup)) return false;
    } else if (arg == "--settle-seconds" && hasValue) {
      if (!number(&options->settleSeconds)) return false;
    } else if (arg == "--program" && hasValue) {
      options->program = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

class Soak {
 public:
  explicit Soak(const Options& options) : options_(options) {}

  // Starts the process and opens the two standing windows; false with a message on stderr.
  bool Start() {
    if (server_.port() == 0 || runtime_.path().empty()) {
      std::fprintf(stderr, "soak: no page server or runtime directory\n");
      return false;
    }
    kova::browser_test::SessionOptions options;
    options.program = options_.program;
    std::string error;
    if (!session_.Start(options, &error)) {
      std::fprintf(stderr, "soak: %s did not start: %s\n", options.program.c_str(),
                   error.c_str());
      return false;
    }
    if (session_.SetupDefault(1280, 720) != 200) {
      std::fprintf(stderr, "soak: the scene set-up was not accepted\n");
      return false;
    }
    session_.Initialize(kova::browser_test::AllowAllUrlsInitialize());
    for (const char* path : {"/animated", "/static"}) {
      const uint32_t window = session_.WaitForWindow(session_.SendCreateWindow(kWidth, kHeight),
                                                     kWaitMs);
      const size_t from = session_.events().size();
      if (window != 0) session_.Navigate(window, server_.Url(path));
      if (window == 0 || session_.WaitForLoad(window, from, kWaitMs, server_.Url(path)) < 0) {
        std::fprintf(stderr, "soak: the standing window for %s did not open\n", path);
        return false;
      }
    }
    return true;
  }

  // One create, navigate, move, destroy; false with a message on stderr when a wait timed out.
  bool Cycle(long index) {
    const uint32_t window = session_.WaitForWindow(session_.SendCreateWindow(kWidth, kHeight),
                                                   kWaitMs);
    if (window == 0) return Failed(index, "no SceneWindowCreated and SceneBufferCreated", 0);
    const std::string url = server_.Url("/cycle");
    const size_t loadFrom = session_.events().size();
    session_.Navigate(window, url);
    if (session_.WaitForLoad(window, loadFrom, kWaitMs, url) < 0) {
      return Failed(index, "the load did not finish", loadFrom);
    }

    // A new place and a new size each cycle, so every move makes a new buffer.
    const int32_t shift = static_cast<int32_t>(index % 8) * 10;
    kova::scene::browser::MoveWindow move;
    move.set_window_id(window);
    move.set_top(20 + shift);
    move.set_left(30 + shift);
    move.set_bottom(20 + shift + kHeight - shift);
    move.set_right(30 + shift + kWidth + shift);
    move.mutable_buffer()->set_width(static_cast<uint32_t>(kWidth + shift));
    move.mutable_buffer()->set_height(static_cast<uint32_t>(kHeight - shift));
    move.mutable_buffer()->set_pitch(static_cast<uint32_t>(kWidth + shift) * 4);
    const size_t moveFrom = session_.events().size();
    session_.Send(static_cast<uint32_t>(BrowserMessageId::MoveWindow), move);
    const int created = WaitFor(moveFrom, BrowserSession::kBufferCreated, window);
    if (WaitFor(moveFrom, BrowserSession::kWindowUpdated, window) < 0 || created < 0 ||
        WaitFor(static_cast<size_t>(created) + 1, BrowserSession::kBufferUpdated, window) < 0) {
      return Failed(index, "the move was not answered with new bounds, buffer and paint",
                    moveFrom);
    }

    kova::scene::browser::DestroyWindow destroy;
    destroy.set_window_id(window);
    const size_t destroyFrom = session_.events().size();
    session_.Send(static_cast<uint32_t>(BrowserMessageId::DestroyWindow), destroy);
    if (WaitFor(destroyFrom, BrowserSession::kWindowDestroyed, window) < 0) {
      return Failed(index, "no SceneWindowDestroyed", destroyFrom);
    }
    return true;
  }

  // Pumps and samples until `done` accepts the figures or the settle time is up; answers the
  // last sample.
  template <typename Done>
  Figures Settle(Done done) {
    const uint64_t deadline =
        kova::GetMonotonicTimeNs() + static_cast<uint64_t>(options_.settleSeconds) * 1000000000;
    Figures figures = Measure(Pid(), runtime_.path());
    while (!done(figures) && kova::GetMonotonicTimeNs() < deadline) {
      session_.Pump([] { return false; }, 500);
      figures = Measure(Pid(), runtime_.path());
    }
    return figures;
  }

  pid_t Pid() { return session_.process()->Pid(); }
  void Quit() { session_.QuitAndWait(kWaitMs); }

 private:
  int WaitFor(size_t from, uint32_t messageId, uint32_t window) {
    return session_.WaitForEvent(
        from, [&](const Event& e) { return e.messageId == messageId && e.windowId == window; },
        kWaitMs);
  }

  bool Failed(long index, const char* what, size_t from) {
    std::fprintf(stderr, "soak: cycle %ld: %s; events since:\n", index, what);
    const auto& events = session_.events();
    for (size_t i = from; i < events.size() && i < from + 40; ++i) {
      std::fprintf(stderr, "  %s\n", session_.Describe(events[i]).c_str());
    }
    return false;
  }

  Options options_;
  kova::browser_test::RuntimeDirectory runtime_;
  kova::browser_test::PageServer server_{Pages()};
  BrowserSession session_;
};

void Print(const char* name, int64_t value) {
  std::printf("soak.%s %lld\n", name, static_cast<long long>(value));
}

void PrintFigures(const Figures& f, const char* when) {
  const std::pair<const char*, int64_t> rows[] = {
      {"fds", f.fds},
      {"threads", f.threads},
      {"pss_kb", f.pssKb},
      {"tree.processes", f.treeProcesses},
      {"tree.fds", f.treeFds},
      {"tree.threads", f.treeThreads},
      {"tree.pss_kb", f.treePssKb},
      {"runtime_files", static_cast<int64_t>(f.runtimeFiles.size())},
  };
  for (const auto& [name, value] : rows) {
    std::printf("soak.%s.%s %lld\n", name, when, static_cast<long long>(value));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--cycles N] [--warmup N] [--settle-seconds N] [--program PATH]\n",
                 argv[0]);
    return 2;
  }
  Soak soak(options);
  if (!soak.Start()) return 2;

  long failures = 0;
  for (long i = 0; i < options.warmup && failures == 0; ++i) failures += !soak.Cycle(i);
  if (failures != 0) {
    soak.Quit();
    return 2;
  }
  int stable = 0;
  Figures previous;
  const Figures start = soak.Settle([&](const Figures& f) {
    stable = f.SameCounts(previous) ? stable + 1 : 0;
    previous = f;
    return stable >= 2;
  });
  Print("warmup", options.warmup);
  PrintFigures(start, "start");

  const uint64_t t0 = kova::GetMonotonicTimeNs();
  long done = 0;
  for (; done < options.cycles && failures == 0; ++done) {
    if (!soak.Cycle(options.warmup + done)) {
      ++failures;
      break;
    }
    if ((done + 1) % 100 == 0) {
      std::fprintf(stderr, "soak: %ld cycles\n", done + 1);
    }
  }
  const double seconds = static_cast<double>(kova::GetMonotonicTimeNs() - t0) / 1e9;

  const Figures end = soak.Settle([&](const Figures& f) { return f.SameCounts(start); });
  Print("cycles", done);
  std::printf("soak.seconds %.1f\n", seconds);
  std::printf("soak.cycles_per_second %.2f\n", seconds > 0 ? done / seconds : 0.0);
  Print("cycle_failures", failures);
  PrintFigures(end, "end");
  const int64_t treeTolerance = start.treePssKb * kTreePssTolerancePercent / 100;
  Print("pss_kb.tolerance", kSourcePssToleranceKb);
  Print("tree.pss_kb.tolerance", treeTolerance);
  for (const std::string& name : end.runtimeFiles) {
    if (!start.runtimeFiles.count(name)) std::printf("soak.runtime_files.added %s\n", name.c_str());
  }
  for (const std::string& name : start.runtimeFiles) {
    if (!end.runtimeFiles.count(name)) std::printf("soak.runtime_files.removed %s\n", name.c_str());
  }

  std::vector<std::string> failed;
  if (failures != 0) failed.push_back("cycles");
  if (end.fds != start.fds) failed.push_back("fds");
  if (end.threads != start.threads) failed.push_back("threads");
  if (end.pssKb > start.pssKb + kSourcePssToleranceKb) failed.push_back("pss_kb");
  if (end.treeProcesses != start.treeProcesses) failed.push_back("tree.processes");
  if (end.treeFds != start.treeFds) failed.push_back("tree.fds");
  if (end.treeThreads != start.treeThreads) failed.push_back("tree.threads");
  if (end.treePssKb > start.treePssKb + treeTolerance) failed.push_back("tree.pss_kb");
  if (end.runtimeFiles != start.runtimeFiles) failed.push_back("runtime_files");
  std::string verdict = failed.empty() ? "pass" : "fail";
  for (const std::string& name : failed) verdict += " " + name;
  std::printf("soak.verdict %s\n", verdict.c_str());
  std::fflush(stdout);
  soak.Quit();
  return failed.empty() ? 0 : 1;
}
