// The browser process: started by a scene host with "SyncMemName=<name>" as its first argument
// (further arguments are the engine's own switches). It pairs with the host, signals the host's
// start-up event and serves browser windows until the host quits it or a stop signal comes.
// Exit code 0 after a served run, 1 when the first argument names no start-up memory or the
// engine died and could not be started again.

#include <google/protobuf/stubs/common.h>

#include "base/allocator.h"
#include "base/clock.h"
#include "engine/cef_app.h"
#include "platform/console_control.h"
#include "platform/startup_event.h"
#include "src/source/cef/app_handler_impl.h"
#include "src/source/cef/scene_source.h"
#include "src/source/cef/startup.h"

namespace {

// One pass per millisecond: the engine's UI work, then every host message of the moment. The
// loop starts no thread and never blocks on the host.
void RunMainLoop() {
  using kova::scene::g_quitRequested;
  while (!g_quitRequested.load()) {
    if (kova::scene::AppHandlerImpl::IsInitialized()) CefDoMessageLoopWork();
    if (!kova::scene::SceneSource::Instance()->Pump()) g_quitRequested.store(true);
    kova::SleepMs(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: the start-up event must be one the host handed down.
  kova::platform::RecordInheritedDescriptors();
  // Every window's decoded frames are large blocks allocated and freed by the paint path: each
  // gets its own mapping, so the pages of frames no longer needed leave the process.
  kova::MapLargeBlocksApart();

  kova::scene::SetupDefaultUrlWhitelist();
  kova::platform::SetConsoleCtrlHandler(kova::scene::ConsoleCtrlHandler, true);
  kova::scene::AppHandlerImpl::SetInstance(CefMainArgs(argc, argv));
  if (kova::scene::AppHandlerImpl::ExecuteProcess() >= 0) return 0;

  int exitCode = 1;
  if (argc > 1 && kova::scene::SignalStartup(argv)) {
    RunMainLoop();
    // An engine that died and could not be started again ends the process with 1: the host
    // starts a new one.
    exitCode = kova::scene::AppHandlerImpl::IsEngineLost() ? 1 : 0;
  }

  CefShutdown();
  kova::scene::SceneSource::Instance()->Stop();
  google::protobuf::ShutdownProtobufLibrary();
  return exitCode;
}
