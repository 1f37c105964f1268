// The browser process through the whole system against the same Chromium driven directly.
// Run: build/bench/browser_host_bench (each case runs once; its figures are counters).
//
// System: the reference host starts build/src/browser_source, which starts Chromium (as many
// instances as its engine's rule takes; each window is opened on a site of its own); frames are
// counted as TargetBufferUpdated messages that reach the host, pixels are read from the shared
// buffer. `_Spread`: the same with the engine spreading the windows over as many instances as
// the cores allow (`--engine-instances=auto`). Direct: this program starts the same Chromium binary itself, opens the targets and
// runs the bare screencast loop over the DevTools pipe (frames acknowledged, never decoded), on
// one Chromium, or (`_Instances`, and the memory case) on as many as the system's engine uses.
//
// Counters (each case names its side):
//   fps                  frames delivered per second and window (host buffer updates /
//                        screencast frames), with 1, 4 or 8 windows open on the page
//   cpu_ms_per_frame     CPU time of the whole process tree per delivered frame
//   cpu_pct_idle         CPU of the tree on a static page, per cent of one core (1 or 8 windows)
//   latency_median_ms, latency_p95_ms   mouse-down to the changed pixel in shared memory
//                        (system) / to the next screencast frame (direct)
//   copied_per_changed   bytes inside the dirty rectangles / bytes that really changed
//   pss_mb               proportional set size of the process trees (1, 4 and 8 windows)
//   instances            Chromium processes the case ran
//   own_pss_mb           (system) the browser process's own part of pss_mb
//   written_mb           (memory cases) the part of pss_mb the tree wrote (Pss_Anon +
//                        Pss_Shmem): the file-backed rest is shared with other programs mapping
//                        the same binary and moves with what else runs, this part does not
//   written_<kind>_mb    written_mb by process: own (the browser process), browser, gpu,
//                        renderer, network, utility, zygote (Chromium's, summed over its
//                        instances). `_Memory` runs one Chromium on both sides, `_Memory_Spread`
//                        against `_Memory_Instances` as many as the engine spreads over.
//   self_cpu_ms_per_frame, self_cpu_ms_per_second  (direct) this program's own CPU per frame
//                        and per second: the bare loop's cost
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/devtools/browser/instance_pool.h"
#include "engine/devtools/session/chromium_process.h"
#include "engine/devtools/session/connection.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "tests/browser_session.h"
#include "tests/support/process_memory.h"
#include "tests/support/recording_server.h"

namespace {

using kova::browser_test::BrowserSession;
using kova::browser_test::Event;
using kova::browser_test::PageServer;
using kova::browser_test::RuntimeDirectory;

// Both sides use this size: the system for its default setup and each window, the direct side for
// the device metrics and the screencast limits. The click cases press at (600, 350), so that point
// must stay inside the page when these values change.
constexpr int kWidth = 1280, kHeight = 720;
constexpr uint32_t kWait = 20000;

// Both sides serve this one map, built on the first call, so they render identical pages. On
// /animated a 60x60 square turns in place, so a frame changes at most a box about 85 pixels wide
// (60 times the square root of 2) out of 1280x720.
const std::map<std::string, std::string>& Pages() {
  static const std::map<std::string, std::string> pages = {
      {"/animated",
       "<html><style>body{margin:0;background:#fff;font:20px sans-serif}"
       "#m{position:absolute;left:600px;top:300px;width:60px;height:60px;background:#08f;"
       "animation:s 1s linear infinite}@keyframes s{to{transform:rotate(360deg)}}</style>"
       "<body><p>Some static text around a small animation.</p><div id=m></div></body></html>"},
      {"/static",
       "<html><style>body{margin:0;background:#fff}#b{position:absolute;left:600px;"
       "top:330px;width:80px;height:60px;background:#000}</style><body><div id=b></div>"},
      // Each mouse-down flips a large block between red and blue.
      {"/click",
       "<html><style>body{margin:0;background:#fff}#b{position:absolute;left:400px;top:200px;"
       "width:400px;height:300px;background:#f00}</style><body><div id=b></div><script>"
       "let red=true;document.addEventListener('mousedown',()=>{red=!red;"
       "document.getElementById('b').style.background=red?'#f00':'#00f';});</script></body>"},
  };
  return pages;
}

// ---- The process tree: CPU and memory from /proc ---------------------------------------------

using kova::test_support::ProcessTree;

// Utime + stime of /proc/<path>/stat in seconds; its comm (the name in parentheses) too.
double StatCpuSeconds(const std::string& path, std::string* comm = nullptr) {
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return 0;
  if (comm) *comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds (user + system) of the tree's live processes.
double TreeCpuSeconds(pid_t root) {
  double total = 0;
  for (pid_t pid : ProcessTree(root)) total += StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
  return total;
}

// What a process of the tree is: "own" (the root when it is not Chromium), or the Chromium
// process type (browser, gpu-process, renderer, utility, zygote, ...).
std::string ProcessRole(pid_t pid, pid_t own) {
  if (pid == own) return "own";
  const std::string text = kova::test_support::CommandLineOf(pid);
  const size_t type = text.find("--type=");
  if (type == std::string::npos) return "browser";
  const size_t end = text.find(' ', type);
  return text.substr(type + 7, end == std::string::npos ? std::string::npos : end - type - 7);
}

// CPU of process trees split by process role, and of one process split by thread name (threads
// of one name summed): two snapshots' difference says where a run's CPU went.
struct CpuSplit {
  std::map<std::string, double> by_role;
  std::map<std::string, double> by_thread;

  static CpuSplit Take(const std::vector<pid_t>& roots, pid_t own) {
    CpuSplit split;
    for (pid_t root : roots) {
      for (pid_t pid : ProcessTree(root)) {
        split.by_role[ProcessRole(pid, own)] +=
            StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
      }
    }
    const std::string tasks = "/proc/" + std::to_string(own) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string comm;
        const double cpu = StatCpuSeconds(tasks + "/" + entry->d_name + "/stat", &comm);
        split.by_thread[comm] += cpu;
      }
      closedir(dir);
    }
    return split;
  }
  // Counters "<role>_ms_per_frame" for this run (after - before); the threads of `own` go to
  // stderr, busiest first (counters hold numbers only).
  static void Report(benchmark::State& state, const CpuSplit& before, const CpuSplit& after,
                     size_t frames, const std::string& label) {
    if (frames == 0) return;
    for (const auto& [role, cpu] : after.by_role) {
      const auto was = before.by_role.find(role);
      const double spent = cpu - (was == before.by_role.end() ? 0 : was->second);
      state.counters[role + "_ms_per_frame"] = 1000.0 * spent / frames;
    }
    std::vector<std::pair<double, std::string>> threads;
    for (const auto& [name, cpu] : after.by_thread) {
      const auto was = before.by_thread.find(name);
      threads.emplace_back(cpu - (was == before.by_thread.end() ? 0 : was->second), name);
    }
    std::sort(threads.rbegin(), threads.rend());
    std::fprintf(stderr, "%s: threads of the measured process, ms per frame:", label.c_str());
    for (size_t i = 0; i < threads.size() && i < 12 && threads[i].first > 0; ++i) {
      std::fprintf(stderr, " %s=%.2f", threads[i].second.c_str(), 1000.0 * threads[i].first / frames);
    }
    std::fprintf(stderr, "\n");
  }
};

double PssMb(pid_t pid) {
  return std::max<int64_t>(kova::test_support::PssKiB(pid), 0) / 1024.0;
}

// The part of PssMb the process wrote (Pss_Anon + Pss_Shmem): file-backed pages are shared
// with every other process mapping the same Chromium binary, so their share moves with whatever
// else runs on the machine; this part does not.
double WrittenMb(pid_t pid) {
  const kova::test_support::MemoryRollup rollup = kova::test_support::ReadMemoryRollup(pid);
  return (std::max<int64_t>(rollup.pssAnon, 0) + std::max<int64_t>(rollup.pssShmem, 0)) / 1024.0;
}

double TreePssMb(pid_t root) {
  double mb = 0;
  for (pid_t pid : ProcessTree(root)) mb += PssMb(pid);
  return mb;
}

// What a process of the tree is: "own" for `self` (the browser process), else Chromium's
// process type from its switches ("browser" without one; the network service apart from the
// other utilities).
std::string ProcessKind(pid_t pid, pid_t self) {
  if (pid == self) return "own";
  // Chromium rewrites its command line with spaces between the switches.
  const std::string text = kova::test_support::CommandLineOf(pid);
  auto value = [&](const std::string& key) -> std::string {
    const size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return text.substr(from, text.find(' ', from) - from);
  };
  const std::string type = value("--type=");
  if (type.empty()) return "browser";
  if (type == "utility" && value("--utility-sub-type=").find("network") != std::string::npos) {
    return "network";
  }
  return type == "gpu-process" ? "gpu" : type;
}

// The written memory of `roots`' trees, whole (written_mb) and by process kind
// (written_<kind>_mb), so the two sides can be compared process by process (`self`: the
// browser process, 0 on the direct side).
void CountWrittenByKind(benchmark::State& state, const std::vector<pid_t>& roots, pid_t self) {
  std::map<std::string, double> kinds;
  for (const char* kind : {"own", "browser", "gpu", "renderer", "network", "utility", "zygote"}) {
    if (self != 0 || std::string(kind) != "own") kinds[kind] = 0;
  }
  double total = 0;
  for (pid_t root : roots) {
    for (pid_t pid : ProcessTree(root)) {
      const double mb = WrittenMb(pid);
      kinds[ProcessKind(pid, self)] += mb;
      total += mb;
    }
  }
  state.counters["written_mb"] = total;
  for (const auto& [kind, mb] : kinds) state.counters["written_" + kind + "_mb"] = mb;
}

// The Chromium trees the browser process runs (its children with a profile).
int ChromiumTrees(pid_t root) {
  int trees = 0;
  for (pid_t child : kova::test_support::ChildrenOf(root)) {
    trees += kova::test_support::CommandLineOf(child).find("--user-data-dir=") != std::string::npos;
  }
  return trees;
}

// User plus system time of all threads of this process. Child processes are not included, so the
// Chromium that Direct launches has to be measured through TreeCpuSeconds.
double SelfCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  return values[index];
}

// ---- The system ------------------------------------------------------------------------------

// The number of instances the browser process's engine spreads `windows` full-size animated
// windows of as many sites over (its own rule; the direct side starts as many Chromium processes).
int EngineInstancesFor(int windows) {
  return std::min(windows, kova::engine::InstancesForCores(kova::engine::UsableCores()));
}

// The system with its engine's most instances at `most_instances` (0: the engine's default,
// -1: as many as the cores allow);
// window i is opened on a site of its own (w<i>.test, mapped to the loopback server).
struct System {
  RuntimeDirectory runtime;
  PageServer server{Pages()};
  BrowserSession session;
  bool ok = false;
  int opened = 0;

  explicit System(int most_instances = 0) {
    kova::browser_test::SessionOptions options;
    options.program = KOVA_BROWSER_SOURCE;
    options.args = {"--host-resolver-rules=MAP *.test 127.0.0.1"};
    if (most_instances != 0) {
      options.args.push_back("--engine-instances=" +
                             (most_instances < 0 ? std::string("auto") : std::to_string(most_instances)));
    }
    std::string error;
    ok = session.Start(options, &error) && session.SetupDefault(kWidth, kHeight) == 200;
    if (ok) session.Initialize(kova::browser_test::AllowAllUrlsInitialize());
  }
  ~System() {
    if (ok) session.QuitAndWait(kWait);
  }
  uint32_t Open(const std::string& path) {
    const uint32_t window = session.WaitForWindow(session.SendCreateWindow(kWidth, kHeight), kWait);
    if (window == 0) return 0;
    const size_t from = session.events().size();
    const std::string url = "http://w" + std::to_string(opened++) + ".test:" +
                            std::to_string(server.port()) + path;
    session.Navigate(window, url);
    if (session.WaitForLoad(window, from, kWait, url) < 0) return 0;
    session.Pump([] { return false; }, 500);  // the first frames after the load
    return window;
  }
  pid_t Pid() { return session.process()->pid(); }
};

// Counts only events from index `from` on, so a caller that notes the list's size first gets the
// updates of its own measuring period.
size_t CountUpdates(const BrowserSession& session, size_t from, uint32_t window) {
  size_t n = 0;
  for (size_t i = from; i < session.events().size(); ++i) {
    const Event& e = session.events()[i];
    n += e.messageId == BrowserSession::kBufferUpdated && e.windowId == window;
  }
  return n;
}

// The argument is the number of windows open on the page; fps is per window, CPU per frame
// counts the frames of all of them. `_Spread`: the engine spreads the windows over as many
// instances as the cores allow; without: the engine's default (one Chromium for every window).
void SystemFrames(benchmark::State& state, const char* path, int most_instances) {
  for (auto _ : state) {
    System system(most_instances);
    if (!system.ok) return state.SkipWithError("the browser process did not start");
    std::vector<uint32_t> windows;
    for (int64_t i = 0; i < state.range(0); ++i) {
      windows.push_back(system.Open(path));
      if (windows.back() == 0) return state.SkipWithError("no window");
    }
    const uint32_t window = windows.front();
    // Copies against changes (of the first window): every update's rectangles against a diff
    // of the buffer before and after it, read from shared memory.
    kova::scene::ImageBufferHeader header;
    std::vector<uint32_t> before, after;
    system.session.ReadBuffer(window, &header, &before);
    double copied = 0, changed = 0;
    const size_t from = system.session.events().size();
    size_t scanned = from;
    const double cpu0 = TreeCpuSeconds(system.Pid());
    const CpuSplit split0 = CpuSplit::Take({system.Pid()}, system.Pid());
    const uint64_t t0 = kova::GetMonotonicTimeNs();
    system.session.Pump(
        [&] {
          for (; scanned < system.session.events().size(); ++scanned) {
            const Event& e = system.session.events()[scanned];
            if (e.messageId != BrowserSession::kBufferUpdated || e.windowId != window) continue;
            copied += 4.0 * e.b;
            if (system.session.ReadBuffer(window, &header, &after) &&
                after.size() == before.size()) {
              for (size_t i = 0; i < after.size(); ++i) changed += 4.0 * (after[i] != before[i]);
              before.swap(after);
            }
          }
          return false;
        },
        3000);
    const double seconds = (kova::GetMonotonicTimeNs() - t0) / 1e9;
    const double cpu = TreeCpuSeconds(system.Pid()) - cpu0;
    const CpuSplit split1 = CpuSplit::Take({system.Pid()}, system.Pid());
    size_t frames = 0;
    for (uint32_t w : windows) frames += CountUpdates(system.session, from, w);
    CpuSplit::Report(state, split0, split1, frames, "system " + std::to_string(state.range(0)));
    state.counters["fps"] = frames / seconds / static_cast<double>(windows.size());
    state.counters["cpu_ms_per_frame"] = frames ? 1000.0 * cpu / frames : 0;
    state.counters["cpu_pct_idle"] = 100.0 * cpu / seconds;
    state.counters["copied_per_changed"] = changed > 0 ? copied / changed : 0;
    state.counters["pss_mb"] = TreePssMb(system.Pid());
    state.counters["instances"] = ChromiumTrees(system.Pid());
  }
}
void BM_System_Frames(benchmark::State& state, const char* path) { SystemFrames(state, path, 0); }
void BM_System_Frames_Spread(benchmark::State& state, const char* path) {
  SystemFrames(state, path, -1);
}

void BM_System_ClickLatency(benchmark::State& state) {
  for (auto _ : state) {
    System system;
    if (!system.ok) return state.SkipWithError("the browser process did not start");
    const uint32_t window = system.Open("/click");
    if (window == 0) return state.SkipWithError("no window");
    std::vector<double> samples;
    for (int i = 0; i < 30; ++i) {
      uint32_t start = 0;
      // The point lies inside the /click block, which spans x 400 to 799 and y 200 to 499. Its
      // colour is read afresh each round, so the wait works for either direction of the flip.
      system.session.ReadPixel(window, 600, 350, &start);
      const uint64_t t0 = kova::GetMonotonicTimeNs();
      system.session.SendInput(window, 0, 1, 600, 350);
      uint32_t now = start;
      const bool changed = system.session.Pump(
          [&] { return system.session.ReadPixel(window, 600, 350, &now) && now != start; }, 5000);
      // Rounds that time out are left out rather than entered as 5000 ms; the "samples" counter
      // shows how many of the 30 count.
      if (changed) samples.push_back((kova::GetMonotonicTimeNs() - t0) / 1e6);
      system.session.SendInput(window, 1, 1, 600, 350);
      // Pumping on for 100 ms lets late updates of this round drain before the next starting
      // colour is read.
      system.session.Pump([] { return false; }, 100);
    }
    state.counters["latency_median_ms"] = Percentile(samples, 0.5);
    state.counters["latency_p95_ms"] = Percentile(samples, 0.95);
    state.counters["samples"] = static_cast<double>(samples.size());
  }
}

// PSS with the windows open on the animated page (each on a site of its own), by process kind;
// `most_instances` as for System (0: one Chromium, -1: spread as the cores allow).
void SystemMemory(benchmark::State& state, int most_instances) {
  for (auto _ : state) {
    System system(most_instances);
    if (!system.ok) return state.SkipWithError("the browser process did not start");
    for (int i = 0; i < state.range(0); ++i) {
      if (system.Open("/animated") == 0) return state.SkipWithError("no window");
    }
    system.session.Pump([] { return false; }, 1000);
    state.counters["pss_mb"] = TreePssMb(system.Pid());
    state.counters["own_pss_mb"] = PssMb(system.Pid());
    state.counters["instances"] = ChromiumTrees(system.Pid());
    CountWrittenByKind(state, {system.Pid()}, system.Pid());
  }
}
void BM_System_Memory(benchmark::State& state) { SystemMemory(state, 0); }
void BM_System_Memory_Spread(benchmark::State& state) { SystemMemory(state, -1); }

// A cookie stored by a response in one window's instance, and the first request of a window
// in another instance that carries it: window A (placed on w0.test) loads /set?v=N, whose
// response stores c=N; window B (placed on w1.test, so on another instance when there are
// several, then moved to w0.test/poll) fetches /probe back to back. The time is from the
// server's answer of /set to the first /probe carrying c=N; with one instance (the baseline)
// it is the polling's own delay.
void CookieAcrossInstances(benchmark::State& state, int most_instances) {
  using kova::test_support::RecordingServer;
  for (auto _ : state) {
    RuntimeDirectory runtime;
    RecordingServer server;
    server.SetRecording(false);
    std::mutex mutex;
    std::map<int, uint64_t> set_at;                          // N -> when /set answered
    std::vector<std::pair<uint64_t, std::string>> probes;    // when, Cookie header
    server.On("/set", [&](const httplib::Request& request, httplib::Response& r) {
      const int n = std::atoi(request.get_param_value("v").c_str());
      r.set_header("Set-Cookie", "c=" + std::to_string(n) + "; Path=/");
      r.set_header("Cache-Control", "no-store");
      r.set_content("<html><body>set</body></html>", "text/html");
      std::lock_guard lock(mutex);
      set_at[n] = kova::GetMonotonicTimeNs();
    });
    server.On("/probe", [&](const httplib::Request& request, httplib::Response& r) {
      r.set_header("Cache-Control", "no-store");
      r.set_content("ok", "text/plain");
      std::lock_guard lock(mutex);
      probes.emplace_back(kova::GetMonotonicTimeNs(), request.get_header_value("Cookie"));
    });
    server.FreshPage("/poll", "<html><body><script>(async()=>{for(;;){try{await fetch('/probe',"
                              "{cache:'no-store'});}catch(e){}}})();</script></body></html>");
    server.FreshPage("/plain", "<html><body>plain</body></html>");
    if (!server.Start()) return state.SkipWithError("no server");
    kova::browser_test::SessionOptions options;
    options.program = KOVA_BROWSER_SOURCE;
    options.args = {"--host-resolver-rules=MAP *.test 127.0.0.1",
                    "--engine-instances=" + std::to_string(most_instances)};
    BrowserSession session;
    std::string error;
    if (!session.Start(options, &error) || session.SetupDefault(kWidth, kHeight) != 200) {
      return state.SkipWithError("the browser process did not start");
    }
    session.Initialize(kova::browser_test::AllowAllUrlsInitialize());
    auto url = [&](int site, const std::string& path) {
      return "http://w" + std::to_string(site) + ".test:" + std::to_string(server.port()) + path;
    };
    auto load = [&](uint32_t window, const std::string& where) {
      const size_t from = session.events().size();
      session.Navigate(window, where);
      return session.WaitForLoad(window, from, kWait, where) >= 0;
    };
    const uint32_t a = session.WaitForWindow(session.SendCreateWindow(kWidth, kHeight), kWait);
    const uint32_t b = session.WaitForWindow(session.SendCreateWindow(kWidth, kHeight), kWait);
    if (a == 0 || b == 0 || !load(a, url(0, "/plain")) || !load(b, url(1, "/plain")) ||
        !load(b, url(0, "/poll"))) {
      return state.SkipWithError("no windows");
    }
    std::vector<double> samples;
    for (int n = 1; n <= 20; ++n) {
      if (!load(a, url(0, "/set?v=" + std::to_string(n)))) continue;
      const std::string wanted = "c=" + std::to_string(n);
      uint64_t seen = 0;
      session.Pump([&] {
        std::lock_guard lock(mutex);
        for (const auto& [when, cookie] : probes) {
          if (cookie.find(wanted) != std::string::npos && when >= set_at[n]) {
            seen = when;
            return true;
          }
        }
        return false;
      }, 5000);
      std::lock_guard lock(mutex);
      if (seen) samples.push_back((seen - set_at[n]) / 1e6);
      probes.clear();
    }
    state.counters["carried_median_ms"] = Percentile(samples, 0.5);
    state.counters["carried_max_ms"] = Percentile(samples, 1.0);
    state.counters["samples"] = static_cast<double>(samples.size());
    state.counters["instances"] = ChromiumTrees(session.process()->pid());
    session.QuitAndWait(kWait);
  }
}
void BM_System_CookieAcrossInstances(benchmark::State& state) { CookieAcrossInstances(state, 2); }
void BM_System_CookieOneInstance(benchmark::State& state) { CookieAcrossInstances(state, 1); }

// ---- The same Chromium, driven directly --------------------------------------------------------

class DirectInstance {
 public:
  DirectInstance() {
    if (!profile_.valid()) return;
    kova::engine::LaunchOptions launch;
    launch.binary = "/usr/lib/chromium/chromium-headless-shell";
    launch.user_data_dir = profile_.path();
    launch.running_as_root = geteuid() == 0;
    kova::UniqueFd commands, messages;
    std::string error;
    if (!process_.Launch(kova::engine::BuildChromiumArgv(launch), &commands, &messages, &error)) {
      return;
    }
    connection_ = std::make_shared<kova::engine::DevToolsConnection>(
        std::move(commands), std::move(messages),
        [this](const kova::engine::MessagePtr& m) { OnEvent(m); },
        [](const std::string&) {});
    connection_->Start();
    ok_ = true;
  }
  ~DirectInstance() {
    if (connection_) connection_->Stop();
    process_.Terminate(2000);
  }
  bool ok() const { return ok_; }
  pid_t Pid() const { return process_.pid(); }

  // A 1280x720 page target streaming its frames; answers its session id (empty on failure).
  std::string Open(const std::string& url) {
    using kova::engine::JsonObject;
    // The target starts on a blank page so that the page events, the size and the load flag are in
    // place before the measured page is loaded. Any failure up to the attach returns an empty
    // session id.
    auto created = connection_->SendSync(
        "Target.createTarget",
        JsonObject().Str("url", "about:blank").Bool("newWindow", true).Done(),
        {}, kWait);
    if (!created.ok || !created.Result()) return {};
    const std::string target = (*created.Result())["targetId"].GetString();
    // A flat attach lets every target share this one connection: commands name their target by
    // session id, and events carry it back.
    auto attached = connection_->SendSync(
        "Target.attachToTarget", JsonObject().Str("targetId", target).Bool("flatten", true).Done(),
        {}, kWait);
    if (!attached.ok || !attached.Result()) return {};
    const std::string session = (*attached.Result())["sessionId"].GetString();
    // Page events, among them the load event awaited below, are sent only once the Page domain is
    // enabled.
    connection_->SendSync("Page.enable", "", session, kWait);
    connection_->SendSync("Emulation.setDeviceMetricsOverride",
                          JsonObject().Int("width", kWidth).Int("height", kHeight)
                              .Num("deviceScaleFactor", 1).Bool("mobile", false).Done(),
                          session, kWait);
    // Cleared before the navigation, so a load event already received, such as one from the
    // previous target, does not end the wait. The flag is shared by all targets, so they have to
    // be opened one after another.
    loaded_ = false;
    connection_->SendSync("Page.navigate", JsonObject().Str("url", url).Done(), session, kWait);
    // At most 2000 sleeps of 5 ms, about 10 seconds; after that the screencast is started anyway.
    for (int i = 0; i < 2000 && !loaded_; ++i) kova::SleepMs(5);
    connection_->SendSync("Page.startScreencast",
                          JsonObject().Str("format", "png").Int("everyNthFrame", 1)
                              .Int("maxWidth", kWidth).Int("maxHeight", kHeight).Done(),
                          session, kWait);
    kova::SleepMs(500);
    return session;
  }
  void Click(const std::string& session, bool down) {
    using kova::engine::JsonObject;
    // Sent without waiting for the reply, so the caller can go straight to watching for the next
    // frame. The point is the one the system case clicks.
    connection_->Send("Input.dispatchMouseEvent",
                      JsonObject().Str("type", down ? "mousePressed" : "mouseReleased")
                          .Int("x", 600).Int("y", 350).Str("button", "left").Int("clickCount", 1)
                          .Done(),
                      session);
  }
  uint64_t frames() const { return frames_.load(); }
  uint64_t lastFrameNs() const { return lastFrameNs_.load(); }

 private:
  // Runs for incoming events while the benchmark thread sleeps and polls, hence the atomic fields
  // it shares with that thread.
  void OnEvent(const kova::engine::MessagePtr& message) {
    if (message->Method() == "Page.loadEventFired") loaded_ = true;
    if (message->Method() != "Page.screencastFrame") return;
    const rapidjson::Value* params = message->Params();
    if (!params || !params->HasMember("sessionId")) return;
    // This number identifies the frame to acknowledge. It is not the target's session id, a string
    // taken from the message itself below.
    const int frame = (*params)["sessionId"].GetInt();
    // Chromium holds back further frames while earlier ones are unacknowledged, so without this
    // reply the stream would stall.
    connection_->Send("Page.screencastFrameAck",
                      kova::engine::JsonObject().Int("sessionId", frame).Done(),
                      message->SessionId());
    // The time is stored before the count grows, so a reader that sees a new count also finds the
    // time of that frame or a later one.
    lastFrameNs_.store(kova::GetMonotonicTimeNs());
    frames_.fetch_add(1);
  }

  kova::test_support::ScopedTempDir profile_{"kova-direct-"};
  kova::engine::ChromiumProcess process_;
  std::shared_ptr<kova::engine::DevToolsConnection> connection_;
  std::atomic<bool> loaded_{false};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> lastFrameNs_{0};
  bool ok_ = false;
};

// Several Chromium processes driven directly, targets opened on them in turn.
class Direct {
 public:
  explicit Direct(int instances = 1) {
    for (int i = 0; i < std::max(instances, 1); ++i) {
      instances_.push_back(std::make_unique<DirectInstance>());
      if (!instances_.back()->ok()) return;
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }
  pid_t Pid() const { return instances_.front()->Pid(); }
  std::vector<pid_t> Pids() const {
    std::vector<pid_t> pids;
    for (const auto& instance : instances_) pids.push_back(instance->Pid());
    return pids;
  }
  std::string Open(const std::string& url) {
    return instances_[next_++ % instances_.size()]->Open(url);
  }
  void Click(const std::string& session, bool down) { instances_.front()->Click(session, down); }
  uint64_t frames() const {
    uint64_t n = 0;
    for (const auto& instance : instances_) n += instance->frames();
    return n;
  }
  uint64_t lastFrameNs() const { return instances_.front()->lastFrameNs(); }
  double CpuSeconds() const {
    double cpu = 0;
    for (const auto& instance : instances_) cpu += TreeCpuSeconds(instance->Pid());
    return cpu;
  }
  double PssMbAll() const {
    double mb = 0;
    for (const auto& instance : instances_) mb += TreePssMb(instance->Pid());
    return mb;
  }

 private:
  std::vector<std::unique_ptr<DirectInstance>> instances_;
  size_t next_ = 0;
  bool ok_ = false;
};

// As BM_System_Frames: the argument is the number of targets on the page, over `instances`
// Chromium processes.
void DirectFrames(benchmark::State& state, const char* path, int instances) {
  for (auto _ : state) {
    RuntimeDirectory runtime;
    PageServer server(Pages());
    Direct direct(instances);
    if (!direct.ok()) return state.SkipWithError("Chromium did not start");
    for (int64_t i = 0; i < state.range(0); ++i) {
      if (direct.Open(server.Url(path)).empty()) return state.SkipWithError("no target");
    }
    const uint64_t f0 = direct.frames();
    const double self0 = SelfCpuSeconds();
    const double tree0 = direct.CpuSeconds();
    const CpuSplit split0 = CpuSplit::Take(direct.Pids(), getpid());
    const uint64_t t0 = kova::GetMonotonicTimeNs();
    kova::SleepMs(3000);
    const double seconds = (kova::GetMonotonicTimeNs() - t0) / 1e9;
    const double selfCpu = SelfCpuSeconds() - self0;
    const double cpu = direct.CpuSeconds() - tree0 + selfCpu;
    const uint64_t frames = direct.frames() - f0;
    CpuSplit::Report(state, split0, CpuSplit::Take(direct.Pids(), getpid()), frames,
                     "direct " + std::to_string(state.range(0)));
    state.counters["fps"] = frames / seconds / static_cast<double>(state.range(0));
    state.counters["cpu_ms_per_frame"] = frames ? 1000.0 * cpu / frames : 0;
    state.counters["cpu_pct_idle"] = 100.0 * cpu / seconds;
    // This program's own share: the bare loop's work per frame (read, parse, acknowledge).
    state.counters["self_cpu_ms_per_frame"] = frames ? 1000.0 * selfCpu / frames : 0;
    state.counters["self_cpu_ms_per_second"] = 1000.0 * selfCpu / seconds;
    state.counters["pss_mb"] = direct.PssMbAll();
    state.counters["instances"] = std::max(instances, 1);
  }
}
void BM_Direct_Frames(benchmark::State& state, const char* path) { DirectFrames(state, path, 1); }
// With as many Chromium processes as the system's engine uses for the same windows.
void BM_Direct_Frames_Instances(benchmark::State& state, const char* path) {
  DirectFrames(state, path, EngineInstancesFor(static_cast<int>(state.range(0))));
}

void BM_Direct_ClickLatency(benchmark::State& state) {
  for (auto _ : state) {
    RuntimeDirectory runtime;
    PageServer server(Pages());
    Direct direct;
    // Open needs a live connection, so it is called only when the launch succeeded; both failures
    // end in the same empty string.
    const std::string session = direct.ok() ? direct.Open(server.Url("/click")) : "";
    if (session.empty()) return state.SkipWithError("Chromium did not start");
    std::vector<double> samples;
    for (int i = 0; i < 30; ++i) {
      const uint64_t before = direct.frames();
      const uint64_t t0 = kova::GetMonotonicTimeNs();
      direct.Click(session, true);
      for (int w = 0; w < 5000 && direct.frames() == before; ++w) kova::SleepMs(1);
      // Uses the time noted on the frame's arrival, not the time this loop noticed it, so the 1 ms
      // polling step does not add to the sample.
      if (direct.frames() != before) samples.push_back((direct.lastFrameNs() - t0) / 1e6);
      direct.Click(session, false);
      // Gives frames that follow the release time to arrive before the next round reads its
      // starting count.
      kova::SleepMs(100);
    }
    state.counters["latency_median_ms"] = Percentile(samples, 0.5);
    state.counters["latency_p95_ms"] = Percentile(samples, 0.95);
    state.counters["samples"] = static_cast<double>(samples.size());
  }
}

// As SystemMemory, on `instances` Chromium processes.
void DirectMemory(benchmark::State& state, int instances) {
  for (auto _ : state) {
    RuntimeDirectory runtime;
    PageServer server(Pages());
    Direct direct(instances);
    if (!direct.ok()) return state.SkipWithError("Chromium did not start");
    for (int i = 0; i < state.range(0); ++i) {
      if (direct.Open(server.Url("/animated")).empty()) return state.SkipWithError("no target");
    }
    kova::SleepMs(1000);
    state.counters["pss_mb"] = direct.PssMbAll();
    state.counters["instances"] = instances;
    CountWrittenByKind(state, direct.Pids(), 0);
  }
}
// Against BM_System_Memory: one Chromium for every window.
void BM_Direct_Memory(benchmark::State& state) { DirectMemory(state, 1); }
// Against BM_System_Memory_Spread: as many Chromium processes as the system's engine uses.
void BM_Direct_Memory_Instances(benchmark::State& state) {
  DirectMemory(state, EngineInstancesFor(static_cast<int>(state.range(0))));
}

constexpr auto kMs = benchmark::kMillisecond;
BENCHMARK_CAPTURE(BM_System_Frames, animated, "/animated")->Arg(1)->Arg(4)->Arg(8)
    ->Iterations(1)->Unit(kMs);
BENCHMARK_CAPTURE(BM_Direct_Frames, animated, "/animated")->Arg(1)->Arg(4)->Arg(8)
    ->Iterations(1)->Unit(kMs);
BENCHMARK_CAPTURE(BM_System_Frames_Spread, animated, "/animated")->Arg(4)->Arg(8)
    ->Iterations(1)->Unit(kMs);
BENCHMARK_CAPTURE(BM_Direct_Frames_Instances, animated, "/animated")->Arg(4)->Arg(8)
    ->Iterations(1)->Unit(kMs);
BENCHMARK_CAPTURE(BM_System_Frames, static, "/static")->Arg(1)->Arg(8)->Iterations(1)->Unit(kMs);
BENCHMARK_CAPTURE(BM_Direct_Frames, static, "/static")->Arg(1)->Arg(8)->Iterations(1)->Unit(kMs);
BENCHMARK(BM_System_ClickLatency)->Iterations(1)->Unit(kMs);
BENCHMARK(BM_Direct_ClickLatency)->Iterations(1)->Unit(kMs);
BENCHMARK(BM_System_CookieAcrossInstances)->Iterations(1)->Unit(kMs);
BENCHMARK(BM_System_CookieOneInstance)->Iterations(1)->Unit(kMs);
BENCHMARK(BM_System_Memory)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(kMs);
BENCHMARK(BM_Direct_Memory)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(kMs);
BENCHMARK(BM_System_Memory_Spread)->Arg(4)->Arg(8)->Iterations(1)->Unit(kMs);
BENCHMARK(BM_Direct_Memory_Instances)->Arg(4)->Arg(8)->Iterations(1)->Unit(kMs);

}  // namespace

BENCHMARK_MAIN();
