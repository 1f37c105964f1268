// Soak: the browser process through many window lifetimes, to show that nothing it holds grows.
//
// Run: build/bench/soak [--cycles N] [--warmup N] [--settle-seconds N] [--program PATH]
//                        [--engine-instances auto|N]
//
// The reference host (tests/browser_session.h) starts build/src/browser_source (or PATH, e.g. a
// sanitizer build) in a fresh runtime directory, against a loopback page server. Two windows
// stay open throughout (an animated page and a static one). Each cycle then creates a third
// window (every other one with a bar, a second browser above the page), navigates it and waits
// for the loads, moves it (MoveWindow with new bounds and a new buffer size; the cycle waits for
// SceneWindowUpdated, the new SceneBufferCreated and one paint into it) and destroys it (waits
// for SceneWindowDestroyed). `--engine-instances` passes the engine its most instances and
// spreads the windows over them: every window is full size (1280x720, so no two fit one
// instance's room), the standing windows are on sites of their own (s0.test, s1.test) and the
// cycled windows on two more in turn (c0.test, c1.test; the bar on b.test), all mapped to the
// loopback server; the start figures then wait for the figures to hold longer than an idle
// instance lives, so an instance stopping after the warm-up is not taken for the start. `--warmup` cycles (default 100) run first; then the start figures
// are taken, `--cycles` cycles (default 1000) run, the end figures are taken and Quit is sent.
//
// Before each set of figures the program keeps pumping and samples every 500 ms, for at most
// `--settle-seconds` (default 30): the start figures are taken once three samples in a row agree,
// the end figures once they equal the start figures (or when the time is up). Chromium ends
// renderer processes some time after a page goes away; the settle time lets it do so, it does
// not hide anything that stays. SIGINT or SIGTERM stops the run after the current cycle (it
// then fails "cycles") and still ends browser_source through Quit.
//
// Output on stdout, one figure a line, "soak.NAME VALUE", stable for scripts; diagnostics (the
// tree process by process, what changed, written memory every 100 cycles) go to stderr.
//   soak.warmup N                      warm-up cycles run before the start figures
//   soak.<figure>.start N              each figure below, printed as soon as it is taken
//   soak.cycles N                      cycles completed after the start figures
//   soak.seconds S                     wall time of those cycles
//   soak.cycles_per_second R
//   soak.cycle_failures N              cycles whose waits timed out (the run stops at the first)
//   soak.<figure>.end N                each figure below, after the cycles
//     fds, threads                     descriptors and threads of browser_source
//     pss_kb                           PSS of browser_source, KiB
//     pss_written_kb                   its part in memory the process wrote (Pss_Anon+Pss_Shmem)
//     tree.processes                   browser_source and every live descendant (Chromium's)
//     tree.zombies                     descendants that ended and are not yet reaped
//     tree.fds, tree.region_fds        descriptors of the tree; Chromium's shared-memory regions
//     tree.threads, tree.pool_threads  threads of the tree; Chromium's thread-pool workers
//     tree.pss_kb, tree.pss_written_kb PSS of the tree, all of it and the written part, KiB
//     runtime_files                    entries below the runtime directory
//   soak.pss_written_kb.tolerance N, soak.tree.pss_written_kb.tolerance N  allowed growth, KiB
//   soak.tree.pool_threads.limit N, soak.tree.pool_threads.max N  per process: bound, end value
//   soak.tree.region_fds.tolerance N   allowed difference of tree.region_fds
//   soak.runtime_files.added NAME      one line per entry present at the end only
//   soak.runtime_files.removed NAME    one line per entry present at the start only
//   soak.source_exit N                 browser_source's exit status after Quit (-1: it hung)
//   soak.verdict pass | soak.verdict fail FIGURE...    the figures that did not return
// Exit status: 0 pass, 1 fail (a figure did not return, a cycle failed, browser_source did not
// end with 0), 2 the run could not start.
//
// The verdict. Exact: fds and threads of browser_source, tree.processes, tree.fds without the
// region descriptors, tree.threads without the pool workers, the runtime directory's entries
// (by name). Bounded, because Chromium keeps them by design: its thread pools never reclaim a
// worker (a pool stays at its high-water mark; we saw 2 -> 14 on 15 processors, flat for 8
// minutes after the cycles), so per process the workers must stay within twice the processor
// count; its shared-memory regions are pooled, so tree.region_fds may differ by 8; its zygote
// reaps exited renderers lazily, so tree.zombies may end 2 above its start. PSS: only the
// written part is judged, because file-backed pages are shared with every other process that
// maps the same Chromium binary, so their share moves with whatever else runs on the machine.
// It may grow by a tolerance, because the processes allocate lazily (malloc keeps freed chunks
// and arenas, the frame decoder keeps its largest buffers, each new pool worker brings its stack
// and allocator caches, V8 heaps and compositor caches grow until their next collection):
// browser_source by 8 MiB (a window's pool of four decoded frames is 3.5 MiB, and freed into
// malloc's heap it stays resident until the heap is trimmed: we saw its written memory move
// between 13 and 17 MiB from one sample to the next), the tree by 10 % of its start value. The
// warm-up lets those caches reach their working size first; stderr shows the written memory
// every 100 cycles, so steady growth can be told from a cache filling up. A leak per cycle
// shows far above both: a lost frame buffer is 0.9 GiB over 1,000 cycles, 8 KiB a cycle already
// exceeds the 8 MiB, and a target left open keeps its renderer process (tree.processes).
// Known: Chromium's own browser, GPU and network processes keep about 10 KiB per target
// lifetime (the same order when Chromium is driven directly, without this system), so after
// 1,000 cycles the tree's written memory sits near its tolerance and longer runs fail
// tree.pss_written_kb; the per-process lines on stderr show where the growth is.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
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
#include "tests/support/process_memory.h"

namespace {

// Set by SIGINT and SIGTERM: the run stops after the current cycle and still ends
// browser_source through Quit, so an interrupted soak leaves no process behind.
volatile std::sig_atomic_t g_stop = 0;

using kova::browser_test::BrowserSession;
using kova::browser_test::Event;
using kova::scene::browser::BrowserMessageId;

constexpr int32_t kSmallWidth = 640, kSmallHeight = 360;
constexpr int32_t kFullWidth = 1280, kFullHeight = 720;
constexpr uint32_t kBarHeight = 40;
constexpr uint32_t kWaitMs = 20000;
constexpr int64_t kSourcePssToleranceKb = 8 * 1024;
constexpr int64_t kTreePssTolerancePercent = 10;
constexpr int64_t kRegionFdTolerance = 8;
constexpr int64_t kZombieTolerance = 2;
// Spread: samples (500 ms apart) that must agree before the start figures, beyond the 3 s an
// idle instance lives.
constexpr int kSpreadStableSamples = 8;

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
      {"/bar", "<html><body style='margin:0;background:#333;color:#fff'>bar</body></html>"},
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

// PSS of one process, KiB: all of it, and the part in memory the process wrote itself
// (Pss_Anon + Pss_Shmem). -1 when it cannot be read.
struct Pss {
  int64_t all = -1, written = -1;
};

Pss PssOf(pid_t pid) {
  const kova::test_support::MemoryRollup rollup = kova::test_support::ReadMemoryRollup(pid);
  Pss pss;
  pss.all = rollup.pss;
  if (rollup.pssAnon >= 0) pss.written = rollup.pssAnon + std::max<int64_t>(rollup.pssShmem, 0);
  return pss;
}

using kova::test_support::ParentOf;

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

// One process of the tree, for the diagnostics on stderr.
struct ProcessRow {
  pid_t pid = 0;
  std::string kind;  // the program's file name and its --type= switch, if any
  int64_t fds = 0, threads = 0, pssKb = 0, writtenKb = 0;
  std::map<std::string, int> threadNames;  // /proc/PID/task/TID/comm -> how many
  std::map<std::string, int> fdKinds;      // descriptor targets without their numbers
};

// Counts the entries of /proc/PID/<list> by the label `label(path of the entry)` gives them
// (entries it labels empty are left out).
template <typename Label>
std::map<std::string, int> CountByLabel(pid_t pid, const char* list, Label label) {
  std::map<std::string, int> counts;
  const std::string base = "/proc/" + std::to_string(pid) + "/" + list;
  if (DIR* dir = opendir(base.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::string name = label(base + "/" + entry->d_name);
      if (!name.empty()) ++counts[name];
    }
    closedir(dir);
  }
  return counts;
}

std::map<std::string, int> FdKinds(pid_t pid) {
  return CountByLabel(pid, "fd", [](const std::string& path) {
    char target[512];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return std::string();
    std::string kind(target, static_cast<size_t>(n));
    // "socket:[1234]" and "pipe:[99]" differ only by inode: keep what they are.
    if (const size_t bracket = kind.find(":["); bracket != std::string::npos) kind.resize(bracket);
    return kind;
  });
}

std::map<std::string, int> ThreadNames(pid_t pid) {
  return CountByLabel(pid, "task", [](const std::string& path) {
    std::ifstream comm(path + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  });
}

std::string KindOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string kind;
  size_t at = 0;
  for (size_t i = 0; at < text.size(); ++i) {
    const std::string arg = text.substr(at, text.find('\0', at) - at);
    at += arg.size() + 1;
    if (i == 0) kind = std::filesystem::path(arg).filename().string();
    auto starts = [&](const char* prefix) { return arg.rfind(prefix, 0) == 0; };
    if (starts("--type=") || starts("--utility-sub-type=") || starts("--renderer-client-id=")) {
      kind += " " + arg.substr(arg.find('=') + 1);
    }
  }
  return kind;
}

// Chromium names its thread-pool workers so (the kernel keeps 15 characters of a name).
// Chromium's shared-memory regions (GPU transfer buffers, discardable memory) as descriptors.
constexpr const char* kRegionFd = "/memfd:shared-memory-region (deleted)";

bool IsPoolWorker(const std::string& threadName) {
  return threadName == "ThreadPoolForeg" || threadName == "ThreadPoolBackg";
}

struct Figures {
  int64_t fds = 0, threads = 0, pssKb = 0, writtenKb = 0;
  int64_t treeProcesses = 0, treeFds = 0, treeThreads = 0, treePssKb = 0, treeWrittenKb = 0;
  // Chromium's thread-pool workers among treeThreads, and the most any one process has.
  int64_t treePoolThreads = 0, maxPoolThreads = 0;
  // Chromium's shared-memory regions among treeFds.
  int64_t treeRegionFds = 0;
  // Ended processes of the tree not yet reaped (not in the other figures).
  int64_t treeZombies = 0;
  std::set<std::string> runtimeFiles;
  std::vector<ProcessRow> processes;

  // The figures that must return exactly.
  bool SameCounts(const Figures& o) const {
    return fds == o.fds && threads == o.threads && treeProcesses == o.treeProcesses &&
           OtherFds() == o.OtherFds() && OtherThreads() == o.OtherThreads() &&
           runtimeFiles == o.runtimeFiles;
  }
  int64_t OtherThreads() const { return treeThreads - treePoolThreads; }
  int64_t OtherFds() const { return treeFds - treeRegionFds; }
};

Figures Measure(pid_t source, const std::string& runtimeDir) {
  Figures f;
  const std::string base = "/proc/" + std::to_string(source);
  f.fds = CountEntries(base + "/fd");
  f.threads = CountEntries(base + "/task");
  const Pss own = PssOf(source);
  f.pssKb = own.all;
  f.writtenKb = own.written;
  for (pid_t pid : kova::test_support::ProcessTree(source)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const int64_t fds = CountEntries(dir + "/fd");
    const int64_t threads = CountEntries(dir + "/task");
    const Pss pss = PssOf(pid);
    if (threads < 0) continue;  // ended while we looked
    char state = 0;
    ParentOf(pid, &state);
    if (state == 'Z') {
      // Ended, not yet reaped: Chromium's zygote reaps an exited renderer only when the
      // browser process asks, so one may linger for a while; it holds nothing.
      ++f.treeZombies;
      continue;
    }
    ++f.treeProcesses;
    f.treeFds += std::max<int64_t>(fds, 0);
    f.treeThreads += threads;
    f.treePssKb += std::max<int64_t>(pss.all, 0);
    f.treeWrittenKb += std::max<int64_t>(pss.written, 0);
    f.processes.push_back(
        {pid, KindOf(pid), fds, threads, pss.all, pss.written, ThreadNames(pid), FdKinds(pid)});
    int64_t pool = 0;
    for (const auto& [name, count] : f.processes.back().threadNames) {
      if (IsPoolWorker(name)) pool += count;
    }
    f.treePoolThreads += pool;
    if (pid != source) {
      const auto regions = f.processes.back().fdKinds.find(kRegionFd);
      if (regions != f.processes.back().fdKinds.end()) f.treeRegionFds += regions->second;
    }
    f.maxPoolThreads = std::max(f.maxPoolThreads, pool);
  }
  f.runtimeFiles = ListTree(runtimeDir);
  return f;
}

// ---- The run ----------------------------------------------------------------------------------

struct Options {
  long cycles = 1000;
  long warmup = 100;
  long settleSeconds = 30;
  std::string program = KOVA_BROWSER_SOURCE;
  std::string engineInstances;  // empty: the engine's default (one Chromium, one site)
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
    } else if (arg == "--engine-instances" && hasValue) {
      options->engineInstances = argv[++i];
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
    if (Spread()) {
      options.args = {"--engine-instances=" + options_.engineInstances,
                      "--host-resolver-rules=MAP *.test 127.0.0.1"};
    }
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
    int site = 0;
    for (const char* path : {"/animated", "/static"}) {
      const uint32_t window = session_.WaitForWindow(session_.SendCreateWindow(width_, height_),
                                                     kWaitMs);
      const size_t from = session_.events().size();
      const std::string url = Url("s" + std::to_string(site++), path);
      if (window != 0) session_.Navigate(window, url);
      if (window == 0 || session_.WaitForLoad(window, from, kWaitMs, url) < 0) {
        std::fprintf(stderr, "soak: the standing window for %s did not open\n", path);
        return false;
      }
    }
    return true;
  }

  // One create, navigate, move, destroy; false with a message on stderr when a wait timed out.
  bool Cycle(long index) {
    // Every other window has a bar: a second browser in the same window.
    const bool withBar = index % 2 == 1;
    const std::string barUrl = Url("b", "/bar");
    const size_t createFrom = session_.events().size();
    const uint32_t window = session_.WaitForWindow(
        session_.SendCreateWindow(width_, height_, withBar ? barUrl : "", withBar ? kBarHeight : 0),
        kWaitMs);
    if (window == 0) {
      return Failed(index, "no SceneWindowCreated and SceneBufferCreated", createFrom);
    }
    const std::string url = Url("c" + std::to_string(index % 2), "/cycle");
    const size_t loadFrom = session_.events().size();
    session_.Navigate(window, url);
    if (session_.WaitForLoad(window, loadFrom, kWaitMs, url) < 0) {
      return Failed(index, "the load did not finish", loadFrom);
    }
    if (withBar && session_.WaitForLoad(window, createFrom, kWaitMs, barUrl) < 0) {
      return Failed(index, "the bar's load did not finish", createFrom);
    }

    // A new place and a new size each cycle, so every move makes a new buffer.
    const int32_t shift = static_cast<int32_t>(index % 8) * 10;
    kova::scene::browser::MoveWindow move;
    move.set_window_id(window);
    move.set_top(20 + shift);
    move.set_left(30 + shift);
    move.set_bottom(20 + shift + height_ - shift);
    move.set_right(30 + shift + width_ + shift);
    move.mutable_buffer()->set_width(static_cast<uint32_t>(width_ + shift));
    move.mutable_buffer()->set_height(static_cast<uint32_t>(height_ - shift));
    move.mutable_buffer()->set_pitch(static_cast<uint32_t>(width_ + shift) * 4);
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

  pid_t Pid() { return session_.process()->pid(); }
  bool Spread() const { return !options_.engineInstances.empty(); }
  Figures Now() { return Measure(Pid(), runtime_.path()); }
  // Sends Quit; answers the exit status of browser_source (-1 when it did not end in time).
  int Quit() { return session_.QuitAndWait(kWaitMs); }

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

  // A page of the server; on `site` (a host mapped to the loopback server) when spread.
  std::string Url(const std::string& site, const char* path) {
    if (!Spread()) return server_.Url(path);
    return "http://" + site + ".test:" + std::to_string(server_.port()) + path;
  }

  Options options_;
  const int32_t width_ = Spread() ? kFullWidth : kSmallWidth;
  const int32_t height_ = Spread() ? kFullHeight : kSmallHeight;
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
      {"pss_written_kb", f.writtenKb},
      {"tree.processes", f.treeProcesses},
      {"tree.zombies", f.treeZombies},
      {"tree.fds", f.treeFds},
      {"tree.region_fds", f.treeRegionFds},
      {"tree.threads", f.treeThreads},
      {"tree.pool_threads", f.treePoolThreads},
      {"tree.pss_kb", f.treePssKb},
      {"tree.pss_written_kb", f.treeWrittenKb},
      {"runtime_files", static_cast<int64_t>(f.runtimeFiles.size())},
  };
  for (const auto& [name, value] : rows) {
    std::printf("soak.%s.%s %lld\n", name, when, static_cast<long long>(value));
  }
  std::fflush(stdout);
  std::fprintf(stderr, "soak: the tree at the %s (pid fds threads pss_kb written_kb kind):\n",
               when);
  for (const ProcessRow& p : f.processes) {
    std::fprintf(stderr, "  %d %lld %lld %lld %lld %s\n", static_cast<int>(p.pid),
                 static_cast<long long>(p.fds), static_cast<long long>(p.threads),
                 static_cast<long long>(p.pssKb), static_cast<long long>(p.writtenKb),
                 p.kind.c_str());
  }
}

// What changed per process between two samples (stderr): thread names and descriptor kinds
// whose counts differ, processes that came or went.
void PrintChanges(const Figures& start, const Figures& end) {
  auto diff = [](pid_t pid, const char* what, const std::map<std::string, int>& a,
                 const std::map<std::string, int>& b) {
    std::set<std::string> keys;
    for (const auto& [k, v] : a) keys.insert(k);
    for (const auto& [k, v] : b) keys.insert(k);
    for (const std::string& k : keys) {
      const int before = a.count(k) ? a.at(k) : 0, after = b.count(k) ? b.at(k) : 0;
      if (before != after) {
        std::fprintf(stderr, "  %d %s %s: %d -> %d\n", static_cast<int>(pid), what, k.c_str(),
                     before, after);
      }
    }
  };
  std::fprintf(stderr, "soak: changes from start to end:\n");
  for (const ProcessRow& e : end.processes) {
    const auto s = std::find_if(start.processes.begin(), start.processes.end(),
                                [&](const ProcessRow& p) { return p.pid == e.pid; });
    if (s == start.processes.end()) {
      std::fprintf(stderr, "  %d new: %s\n", static_cast<int>(e.pid), e.kind.c_str());
      continue;
    }
    diff(e.pid, "threads", s->threadNames, e.threadNames);
    diff(e.pid, "fds", s->fdKinds, e.fdKinds);
  }
  for (const ProcessRow& s : start.processes) {
    if (std::none_of(end.processes.begin(), end.processes.end(),
                     [&](const ProcessRow& p) { return p.pid == s.pid; })) {
      std::fprintf(stderr, "  %d gone: %s\n", static_cast<int>(s.pid), s.kind.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--cycles N] [--warmup N] [--settle-seconds N] [--program PATH] "
                 "[--engine-instances auto|N]\n",
                 argv[0]);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  Soak soak(options);
  if (!soak.Start()) return 2;

  long failures = 0;
  for (long i = 0; i < options.warmup && failures == 0 && !g_stop; ++i) {
    failures += !soak.Cycle(i);
  }
  if (failures != 0 || g_stop) {
    soak.Quit();
    return 2;
  }
  int stable = 0;
  Figures previous;
  const Figures start = soak.Settle([&](const Figures& f) {
    stable = f.SameCounts(previous) ? stable + 1 : 0;
    previous = f;
    return stable >= (soak.Spread() ? kSpreadStableSamples : 2);
  });
  Print("warmup", options.warmup);
  PrintFigures(start, "start");

  const uint64_t t0 = kova::GetMonotonicTimeNs();
  long done = 0;
  for (; done < options.cycles && failures == 0 && !g_stop; ++done) {
    if (!soak.Cycle(options.warmup + done)) {
      ++failures;
      break;
    }
    if ((done + 1) % 100 == 0) {
      const Figures now = soak.Now();
      std::fprintf(stderr, "soak: %ld cycles, written KiB: browser_source %lld, tree %lld\n",
                   done + 1, static_cast<long long>(now.writtenKb),
                   static_cast<long long>(now.treeWrittenKb));
    }
  }
  const double seconds = static_cast<double>(kova::GetMonotonicTimeNs() - t0) / 1e9;

  const Figures end =
      soak.Settle([&](const Figures& f) { return g_stop || f.SameCounts(start); });
  Print("cycles", done);
  std::printf("soak.seconds %.1f\n", seconds);
  std::printf("soak.cycles_per_second %.2f\n", seconds > 0 ? done / seconds : 0.0);
  Print("cycle_failures", failures);
  PrintFigures(end, "end");
  PrintChanges(start, end);
  const int64_t treeTolerance = start.treeWrittenKb * kTreePssTolerancePercent / 100;
  Print("pss_written_kb.tolerance", kSourcePssToleranceKb);
  Print("tree.pss_written_kb.tolerance", treeTolerance);
  const int64_t poolLimit = 2 * static_cast<int64_t>(sysconf(_SC_NPROCESSORS_ONLN));
  Print("tree.pool_threads.limit", poolLimit);
  Print("tree.pool_threads.max", end.maxPoolThreads);
  Print("tree.region_fds.tolerance", kRegionFdTolerance);
  for (const std::string& name : end.runtimeFiles) {
    if (!start.runtimeFiles.count(name)) std::printf("soak.runtime_files.added %s\n", name.c_str());
  }
  for (const std::string& name : start.runtimeFiles) {
    if (!end.runtimeFiles.count(name)) std::printf("soak.runtime_files.removed %s\n", name.c_str());
  }

  // The process must also end cleanly: a sanitizer build reports leaks and errors at exit.
  const int sourceExit = soak.Quit();
  Print("source_exit", sourceExit);
  std::vector<std::string> failed;
  if (failures != 0 || done < options.cycles) failed.push_back("cycles");
  if (end.fds != start.fds) failed.push_back("fds");
  if (end.threads != start.threads) failed.push_back("threads");
  if (end.writtenKb > start.writtenKb + kSourcePssToleranceKb) failed.push_back("pss_written_kb");
  if (end.treeProcesses != start.treeProcesses) failed.push_back("tree.processes");
  if (end.OtherFds() != start.OtherFds()) failed.push_back("tree.fds");
  if (end.treeZombies > start.treeZombies + kZombieTolerance) failed.push_back("tree.zombies");
  if (std::abs(end.treeRegionFds - start.treeRegionFds) > kRegionFdTolerance) {
    failed.push_back("tree.region_fds");
  }
  if (end.OtherThreads() != start.OtherThreads()) failed.push_back("tree.threads");
  if (end.maxPoolThreads > poolLimit) failed.push_back("tree.pool_threads");
  if (sourceExit != 0) failed.push_back("source_exit");
  if (end.treeWrittenKb > start.treeWrittenKb + treeTolerance) {
    failed.push_back("tree.pss_written_kb");
  }
  if (end.runtimeFiles != start.runtimeFiles) failed.push_back("runtime_files");
  std::string verdict = failed.empty() ? "pass" : "fail";
  for (const std::string& name : failed) verdict += " " + name;
  std::printf("soak.verdict %s\n", verdict.c_str());
  std::fflush(stdout);
  return failed.empty() ? 0 : 1;
}
