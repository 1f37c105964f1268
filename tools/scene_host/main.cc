// scene_host: pairs with a source, sets up a scene, waits for painted frames and saves a
// window's image buffer as PNG.
//
//   scene_host [--serve | --join] [--source PROGRAM [--arg ARG]...] [--window WxH]
//              [--target WxH] [--frames N] [--save OUT.png] [--timeout SECONDS]
//              [--registry NAME] [--domain NAME] [--verbose] [-- SOURCE ARGS...]
//
// With --source the host starts PROGRAM itself the way a host must (the start-up memory and
// event, "SyncMemName=<name>" as its first argument, then the --arg values and everything after
// "--") and waits for its start-up event. Serving (the default) lists the host before the source
// starts, so the source joins it; --join waits for the source to list itself and joins it.
// --verbose prints the IPC library's diagnostics to standard error.
// Exit status: 0 success, 1 usage, 2 failure (the reason goes to standard error).

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ipc/ipc_log.h"
#include "tools/scene_host/host.h"
#include "tools/scene_host/source_process.h"

namespace {

// SIGINT and SIGTERM end the run through the normal path, so that the listing is withdrawn
// and a started source is ended.
volatile std::sig_atomic_t gInterrupted = 0;
void OnSignal(int) { gInterrupted = 1; }

using kova::scene_host::Host;
using kova::scene_host::HostOptions;
using kova::scene_host::HostWindow;
using kova::scene_host::PairingRole;
using kova::scene_host::SourceProcess;

struct Args {
  HostOptions host;
  std::string program;
  std::vector<std::string> programArgs;
  uint32_t width = 640, height = 480;
  uint32_t targetWidth = 0, targetHeight = 0;
  uint64_t frames = 1;
  std::string save;
  uint32_t timeoutMs = 10000;
  bool verbose = false;
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "scene_host: %s\n"
               "usage: scene_host [--serve | --join] [--source PROGRAM [--arg ARG]...]\n"
               "                  [--window WxH] [--target WxH] [--frames N] [--save OUT.png]\n"
               "                  [--timeout SECONDS] [--registry NAME] [--domain NAME]\n"
               "                  [--verbose]\n"
               "                  [-- SOURCE ARGS...]\n",
               why);
  return 1;
}

bool ParseSize(const char* text, uint32_t* w, uint32_t* h) {
  char* end = nullptr;
  const unsigned long a = std::strtoul(text, &end, 10);
  if (end == text || (*end != 'x' && *end != 'X')) return false;
  const char* second = end + 1;
  const unsigned long b = std::strtoul(second, &end, 10);
  if (end == second || *end != '\0') return false;
  // The set-up's rectangles are int32 and a source refuses buffers of 1 GiB or more.
  if (a == 0 || b == 0 || a > 32768 || b > 32768) return false;
  *w = static_cast<uint32_t>(a);
  *h = static_cast<uint32_t>(b);
  return true;
}

bool ParseNumber(const char* text, uint64_t max, uint64_t* out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

// Answers 0 when parsed, else the exit status.
int ParseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    auto value = [&](const char** out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    uint64_t n = 0;
    if (opt == "--") {
      for (++i; i < argc; ++i) a->programArgs.push_back(argv[i]);
    } else if (opt == "--serve") {
      a->host.role = PairingRole::kServe;
    } else if (opt == "--join") {
      a->host.role = PairingRole::kJoin;
    } else if (opt == "--source") {
      if (!value(&v)) return Usage("--source needs a program");
      a->program = v;
    } else if (opt == "--arg") {
      if (!value(&v)) return Usage("--arg needs a value");
      a->programArgs.push_back(v);
    } else if (opt == "--window") {
      if (!value(&v) || !ParseSize(v, &a->width, &a->height)) return Usage("bad --window");
    } else if (opt == "--target") {
      if (!value(&v) || !ParseSize(v, &a->targetWidth, &a->targetHeight))
        return Usage("bad --target");
    } else if (opt == "--frames") {
      if (!value(&v) || !ParseNumber(v, 1000000, &a->frames)) return Usage("bad --frames");
    } else if (opt == "--save") {
      if (!value(&v)) return Usage("--save needs a path");
      a->save = v;
    } else if (opt == "--timeout") {
      if (!value(&v) || !ParseNumber(v, 3600, &n) || n == 0) return Usage("bad --timeout");
      a->timeoutMs = static_cast<uint32_t>(n * 1000);
    } else if (opt == "--registry") {
      if (!value(&v)) return Usage("--registry needs a name");
      a->host.registryName = v;
    } else if (opt == "--verbose") {
      a->verbose = true;
    } else if (opt == "--domain") {
      if (!value(&v)) return Usage("--domain needs a name");
      a->host.domain = v;
    } else {
      return Usage(("unknown argument " + opt).c_str());
    }
  }
  if (a->program.empty() && !a->programArgs.empty())
    return Usage("source arguments without --source");
  if (a->targetWidth == 0) {
    a->targetWidth = a->width;
    a->targetHeight = a->height;
  }
  if (a->width > a->targetWidth || a->height > a->targetHeight)
    return Usage("window outside target");
  return 0;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "scene_host: %s\n", why.c_str());
  return 2;
}

class Listener : public kova::scene_host::HostListener {
 public:
  void OnSetupReply(const kova::scene::SceneSetupReply& reply, uint32_t requestId) override {
    if (requestId == setupRequestId) {
      replied = true;
      status = reply.status();
    }
  }
  void OnPeerLost() override { lost = true; }

  uint32_t setupRequestId = 0;
  bool replied = false;
  uint32_t status = 0;
  bool lost = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  Args args;
  if (const int rc = ParseArgs(argc, argv, &args)) return rc;

  if (args.verbose) {
    kova::ipc::SetIpcLogHook([](uint32_t level, const char* text, const char*, uint32_t) {
      std::fprintf(stderr, "scene_host: ipc %s: %s\n",
                   level >= kova::ipc::kIpcLogError ? "error" : "notice", text);
    });
  }
  Listener listener;
  std::unique_ptr<Host> host = Host::Create(args.host, &listener);
  if (!host) return Fail("cannot open the registry or start the host's server");
  const uint64_t deadline = kova::GetMonotonicTimeNs() + uint64_t{args.timeoutMs} * 1000000;
  auto remainingMs = [&]() -> uint32_t {
    const uint64_t now = kova::GetMonotonicTimeNs();
    return now >= deadline ? 0 : static_cast<uint32_t>((deadline - now) / 1000000);
  };

  // Pumps until `done`, the deadline, or an interrupt; true only for `done`.
  auto runUntil = [&](const std::function<bool()>& done) {
    return host->Run([&] { return gInterrupted || done(); }, remainingMs()) && !gInterrupted;
  };

  std::unique_ptr<SourceProcess> source;
  if (!args.program.empty()) {
    std::string error;
    source = SourceProcess::Start(args.program, args.programArgs, &error);
    if (!source) return Fail(error);
    if (!source->WaitForStartup(remainingMs())) return Fail("no start-up event from the source");
  }

  if (!runUntil([&] { return host->IsPaired(); })) return Fail("no source paired");
  std::fprintf(stderr, "scene_host: paired, guid %s at %s\n", host->guid().c_str(),
               host->endpointUri().c_str());

  const kova::scene::SceneRect target{0, 0, static_cast<int32_t>(args.targetHeight),
                                      static_cast<int32_t>(args.targetWidth)};
  const kova::scene::SceneRect window{0, 0, static_cast<int32_t>(args.height),
                                      static_cast<int32_t>(args.width)};
  host->SendCoordinateSystem(target);
  host->SendScreenInfo(1.0f, 32, 8);
  listener.setupRequestId = host->SendSceneSetup(
      kova::scene_host::MakeSetupRequest(args.host.domain, target, window, false));
  if (listener.setupRequestId == 0) return Fail("cannot send the set-up");
  if (!runUntil([&] { return listener.replied || listener.lost; }) || !listener.replied) {
    return Fail("no set-up reply");
  }
  if (listener.status != static_cast<uint32_t>(kova::scene::SceneSetupStatus::Accepted)) {
    return Fail("set-up refused with status " + std::to_string(listener.status));
  }

  // The first window that has a buffer and enough painted frames.
  const HostWindow* painted = nullptr;
  auto framesArrived = [&] {
    for (const auto& [id, w] : host->windows()) {
      if (w.buffer && w.updateCount >= args.frames) {
        painted = &w;
        return true;
      }
    }
    return listener.lost;
  };
  if (!runUntil(framesArrived) || !painted) return Fail("no painted frame");
  std::fprintf(stderr, "scene_host: window %u painted %llu frame(s)\n", painted->windowId,
               static_cast<unsigned long long>(painted->updateCount));

  if (!args.save.empty()) {
    std::string error;
    if (!kova::scene_host::SaveWindowPng(*painted, args.save, &error)) return Fail(error);
    std::fprintf(stderr, "scene_host: saved window %u to %s\n", painted->windowId,
                 args.save.c_str());
  }

  host->SendQuit();
  if (source) {
    // Keep pumping so that the source can read the quit request and see the connection close.
    const bool exited = runUntil([&] { return source->HasExited(); });
    if (!exited) return Fail("the source did not quit");
    int status = 0;
    source->WaitForExit(0, &status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail("the source failed");
  }
  return 0;
}
