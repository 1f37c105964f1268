#include "engine/devtools/browser/engine.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/check.h"
#include "base/clock.h"
#include "engine/cef_browser.h"
#include "engine/cef_logging.h"
#include "engine/cef_task.h"
#include "engine/devtools/browser/browser_impl.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/session/frame_table.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/browser/cookie_manager.h"
#include "engine/devtools/network/network_hooks.h"
#include "engine/devtools/session/task_runner.h"

namespace kova::engine {
namespace {

constexpr const char* kDefaultBinary = "/usr/lib/chromium/chromium-headless-shell";
constexpr const char* kEngineBinarySwitch = "engine-binary";

bool SettingsAcceptable(const CefSettings& settings) {
  for (const CefString* value : {&settings.browser_subprocess_path, &settings.cache_path,
                                 &settings.user_agent, &settings.locale, &settings.log_file}) {
    if (HasForbiddenCharacters(value->ToString())) return false;
  }
  return settings.multi_threaded_message_loop == 0;
}

// A directory we may keep a profile in: ours, a real directory (no symlink), no access for
// others. Created 0700 when missing.
bool EnsurePrivateDirectory(const std::string& path, std::string* error) {
  // Missing parents are created too (0700), as a profile path may name a fresh tree.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    *error = "refusing profile directory " + path;
    return false;
  }
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
    *error = "cannot restrict " + path;
    return false;
  }
  return true;
}

// A line about the engine's own life: to standard error, which the host sees, and to the log.
void LogEngineLife(int severity, const std::string& text) {
  std::fprintf(stderr, "%s engine: %s\n", severity >= CEF_LOG_ERROR ? "ERROR" : "WARNING",
               text.c_str());
  cef_log(__FILE__, __LINE__, severity, text.c_str());
}

// The browser renderer thread the caller runs on, where TID_RENDERER means that thread itself;
// null on any other thread, the engine's own renderer thread included.
TaskThread* OwnRendererThread(const TaskThread& engine_renderer) {
  TaskThread* current = TaskThread::Current();
  return current && current != &engine_renderer && current->kind() == TID_RENDERER ? current
                                                                                    : nullptr;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

Engine& Engine::Get() {
  static Engine* engine = new Engine();  // never destroyed: threads may outlive static teardown
  return *engine;
}

bool Engine::PrepareUserDataDir(std::string* error) {
  const std::string cache = settings_.cache_path.ToString();
  if (!cache.empty()) {
    user_data_dir_ = cache;
    owns_user_data_dir_ = false;
    return EnsurePrivateDirectory(cache, error);
  }
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kova-engine-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    *error = std::string("mkdtemp: ") + strerror(errno);
    return false;
  }
  user_data_dir_ = pattern;
  owns_user_data_dir_ = true;
  return true;
}

void Engine::RemoveOwnedUserDataDir() {
  if (owns_user_data_dir_ && !user_data_dir_.empty()) {
    nftw(user_data_dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  user_data_dir_.clear();
  owns_user_data_dir_ = false;
}

bool Engine::Initialize(const CefMainArgs& args, const CefSettings& settings,
                        CefRefPtr<CefApp> app) {
  if (running_ || !SettingsAcceptable(settings)) return false;
  settings_ = settings;
  app_ = app;
  ui_thread_ = std::this_thread::get_id();
  SetCurrentThreadKind(TID_UI);
  running_as_root_ = geteuid() == 0;

  // The program's own switches (after its first argument) and the application's.
  CefRefPtr<CefCommandLine> command_line = CefCommandLine::CreateCommandLine();
  if (args.argv && args.argc > 2) command_line->InitFromArgv(args.argc, args.argv, 2);
  if (app_) app_->OnBeforeCommandLineProcessing(CefString(), command_line);
  SetNetworkHostRules(command_line->GetSwitchValue("host-resolver-rules").ToString());

  // The most instances: one unless the switch asks for more ("auto" or 0: what the cores
  // allow; a number from 1: that many, at most 64).
  int most = 1;
  const std::string asked = command_line->GetSwitchValue(kInstancesSwitch).ToString();
  if (asked == "auto" || asked == "0") {
    most = InstancesForCores(UsableCores());
  } else if (!asked.empty() && asked.size() < 4 &&
             asked.find_first_not_of("0123456789") == std::string::npos) {
    most = std::clamp(std::atoi(asked.c_str()), 1, 64);
  }
  most_instances_ = most;

  std::string error;
  if (!PrepareUserDataDir(&error)) return false;
  LaunchOptions& launch = launch_;
  launch = LaunchOptions();
  // The engine's own switch names another Chromium binary (an absolute path) when the settings
  // name none; it is not passed on to Chromium.
  const std::string binary_switch = command_line->GetSwitchValue(kEngineBinarySwitch).ToString();
  command_line->RemoveSwitch(kEngineBinarySwitch);
  launch.binary = !settings_.browser_subprocess_path.empty()
                      ? settings_.browser_subprocess_path.ToString()
                  : !binary_switch.empty() && binary_switch.front() == '/' &&
                          !HasForbiddenCharacters(binary_switch)
                      ? binary_switch
                      : kDefaultBinary;
  launch.user_data_dir = user_data_dir_;
  launch.running_as_root = running_as_root_;
  launch.user_agent = settings_.user_agent.ToString();
  launch.locale = settings_.locale.ToString();
  launch.log_file = settings_.log_file.ToString();
  launch.log_severity = settings_.log_severity;
  for (auto& [name, value] : command_line->GetSwitchList()) {
    if (name != kInstancesSwitch) launch.extra_switches.emplace_back(name, value);
  }
  if (!launch.log_file.empty()) {
    // The engine appends to the file; it is created private first.
    int fd = open(launch.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  {
    std::lock_guard lock(instances_mutex_);
    for (int slot = static_cast<int>(instances_.size()); slot < most; ++slot) {
      instances_.push_back(std::make_unique<EngineInstance>(*this, slot));
    }
  }
  ui_queue_.Reopen();
  if (!StartInstance(instances_[0].get(), &error)) {
    RemoveOwnedUserDataDir();
    ui_queue_.Close();
    return false;
  }
  restart_attempts_ = 0;
  running_ = true;
  io_thread_.Start();
  StartNetworkThreads();
  renderer_thread_.Start();
  // Frames of several instances arrive side by side: a decode thread for every two of them,
  // at most four (one for a single instance, as before).
  paint_.SetDecodeThreads(std::min(4, (most + 1) / 2));
  paint_.Start();
  if (app_) {
    if (auto browser_process = app_->GetBrowserProcessHandler()) browser_process->OnContextInitialized();
    if (auto render_process = app_->GetRenderProcessHandler()) {
      Post(TID_RENDERER, [render_process] {
        render_process->OnRenderThreadCreated();
        render_process->OnWebKitInitialized();
      });
    }
  }
  return true;
}

std::string Engine::ProfileDirFor(int slot) const {
  // The first instance keeps the profile the cache path has always held; the others have
  // numbered profiles inside it.
  return slot == 0 ? user_data_dir_ : user_data_dir_ + "/instance-" + std::to_string(slot);
}

bool Engine::StartInstance(EngineInstance* instance, std::string* error) {
  const std::string profile = ProfileDirFor(instance->slot());
  if (!EnsurePrivateDirectory(profile, error)) return false;
  if (!instance->Start(launch_, profile, error)) return false;
  NetworkInstanceStarted(instance->Connection());
  return true;
}

void Engine::OnInstanceEnded(EngineInstance* instance) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  instance->Reap();
  if (instance->slot() == 0) {
    StartAgain(instance);
    return;
  }
  // Another instance's windows are gone with it; it starts again when a window needs it.
  LogEngineLife(CEF_LOG_WARNING, "Chromium instance " + std::to_string(instance->slot()) +
                                     " ended; its windows closed");
}

void Engine::StartAgain(EngineInstance* instance) {
  // An engine that has run for a while gets the full number of tries again; one that dies
  // soon after each start uses them up, and then the process gives up on it.
  if (kova::GetMonotonicTimeNs() - instance->started_ns() > kStableRunMs * 1000000) restart_attempts_ = 0;
  std::string error;
  while (restart_attempts_ < kRestartTries) {
    const int attempt = ++restart_attempts_;
    if (attempt > 1) kova::SleepMs(static_cast<uint32_t>(kRestartBackoffMs << (attempt - 2)));
    LogEngineLife(CEF_LOG_WARNING, "Chromium ended; starting it again (try " +
                                       std::to_string(attempt) + " of " +
                                       std::to_string(kRestartTries) + ")");
    if (StartInstance(instance, &error)) return;
    LogEngineLife(CEF_LOG_WARNING, "start failed: " + error);
  }
  LogEngineLife(CEF_LOG_ERROR, "Chromium cannot be started again");
  CefRefPtr<CefApp> app = app_;
  Shutdown();
  if (app) {
    if (auto browser_process = app->GetBrowserProcessHandler()) browser_process->OnEngineLost();
  }
}

bool Engine::StartInstanceInBackground(EngineInstance* instance, std::string* error) {
  const std::string profile = ProfileDirFor(instance->slot());
  if (!EnsurePrivateDirectory(profile, error)) return false;
  if (!instance->StartInBackground(launch_, profile, error)) return false;
  // First in line: the cookie jar knows the instance before any window moves there.
  instance->WhenStarted([this, instance](bool started) {
    if (started) {
      NetworkInstanceStarted(instance->Connection());
    } else {
      LogEngineLife(CEF_LOG_WARNING, "Chromium instance " + std::to_string(instance->slot()) +
                                         " did not start");
    }
  });
  return true;
}

EngineInstance* Engine::Place(const std::string& site, double demand, EngineInstance* current,
                              bool may_start) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  std::vector<SlotLoad> loads;
  for (const auto& instance : instances_) {
    SlotLoad load;
    // A starting instance is taken for its site's windows; one not yet on a site only goes
    // where something already runs.
    load.running = instance->running() || (instance->starting() && !site.empty());
    load.holds_site = instance->holds_site(site);
    load.demand = instance->demand();
    loads.push_back(load);
  }
  // A window not yet on a site only goes where something already runs.
  const int most = site.empty() ? std::max(running_instances(), 1) : most_instances_.load();
  const int preferred = current ? current->slot() : -1;
  const size_t slot = ChooseSlot(loads, preferred, demand, most);
  EngineInstance* chosen = instances_[slot].get();
  if (chosen->running() || chosen->starting()) return chosen;
  if (!may_start) return nullptr;
  std::string error;
  if (StartInstanceInBackground(chosen, &error)) return chosen;
  // An instance that cannot start is left out: the window goes to one that runs.
  LogEngineLife(CEF_LOG_WARNING, "Chromium instance " + std::to_string(slot) +
                                     " did not start: " + error);
  const size_t fallback = ChooseSlot(loads, preferred, demand, running_instances());
  return instances_[fallback]->running() ? instances_[fallback].get() : nullptr;
}

void Engine::CheckIdle(EngineInstance* instance) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  if (instance->slot() == 0 || !instance->running() || !instance->idle()) return;
  Post(TID_UI, [this, instance, generation = generation_.load()] {
    if (generation != generation_ || !running_) return;
    if (instance->running() && instance->idle() && instance->browser_count() == 0) {
      instance->StopInBackground(kExitGraceMs);
    }
  }, kIdleStopMs);
}

void Engine::Shutdown() {
  if (!running_) return;
  NetworkBeforeShutdown();
  for (const auto& instance : instances_) {
    if (instance->running()) instance->CloseAllBrowsers(true);
  }
  ++generation_;
  // Each instance writes its profile as it closes; they close side by side, each given time
  // to end by itself before it is killed.
  std::vector<std::thread> stops;
  for (const auto& instance : instances_) {
    EngineInstance* each = instance.get();
    stops.emplace_back([each] { each->StopNow(kExitGraceMs); });
  }
  for (std::thread& stop : stops) stop.join();
  paint_.Stop();
  StopNetworkThreads();
  io_thread_.Stop();
  renderer_thread_.Stop();
  std::vector<std::shared_ptr<TaskThread>> renderers;
  {
    std::lock_guard lock(renderers_mutex_);
    renderers.swap(browser_renderers_);
  }
  for (auto& renderer : renderers) renderer->Stop();
  renderers.clear();
  ui_queue_.Close();
  RemoveOwnedUserDataDir();
  app_ = nullptr;
  running_ = false;
}

void Engine::DoMessageLoopWork() {
  if (!running_ && ui_queue_.closed()) return;
  ui_queue_.RunDue();
}

bool Engine::Post(cef_thread_id_t thread, std::function<void()> task, int64_t delay_ms) {
  switch (thread) {
    case TID_UI: return ui_queue_.Post(std::move(task), delay_ms);
    case TID_IO: return io_thread_.queue().Post(std::move(task), delay_ms);
    case TID_RENDERER: {
      // A browser's renderer thread posting to TID_RENDERER keeps to itself, so its tasks stay
      // in order behind its own; everyone else reaches the engine's renderer thread.
      if (TaskThread* own = OwnRendererThread(renderer_thread_)) {
        return own->queue().Post(std::move(task), delay_ms);
      }
      return renderer_thread_.queue().Post(std::move(task), delay_ms);
    }
  }
  return false;
}

bool Engine::CurrentlyOn(cef_thread_id_t thread) const {
  if (thread == TID_UI) return running_ ? std::this_thread::get_id() == ui_thread_
                                        : CurrentThreadKind() == TID_UI;
  return CurrentThreadKind() == thread;
}

std::shared_ptr<DevToolsConnection> Engine::Connection() {
  std::lock_guard lock(instances_mutex_);
  return instances_.empty() ? nullptr : instances_[0]->Connection();
}

std::shared_ptr<TaskThread> Engine::NewRendererThread() {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  auto renderer = std::make_shared<TaskThread>(TID_RENDERER);
  renderer->Start();
  std::vector<std::shared_ptr<TaskThread>> ended;
  {
    std::lock_guard lock(renderers_mutex_);
    for (auto it = browser_renderers_.begin(); it != browser_renderers_.end();) {
      if ((*it)->finished()) {
        ended.push_back(std::move(*it));
        it = browser_renderers_.erase(it);
      } else {
        ++it;
      }
    }
    browser_renderers_.push_back(renderer);
  }
  for (auto& thread : ended) thread->Stop();  // joins at once: the thread has ended
  return renderer;
}

std::shared_ptr<TaskThread> Engine::CurrentRendererThread() {
  TaskThread* current = OwnRendererThread(renderer_thread_);
  if (!current) return nullptr;
  std::lock_guard lock(renderers_mutex_);
  for (const auto& renderer : browser_renderers_) {
    if (renderer.get() == current) return renderer;
  }
  return nullptr;
}

std::vector<std::shared_ptr<DevToolsConnection>> Engine::Connections() {
  std::vector<std::shared_ptr<DevToolsConnection>> connections;
  std::lock_guard lock(instances_mutex_);
  for (const auto& instance : instances_) {
    if (auto connection = instance->Connection()) connections.push_back(std::move(connection));
  }
  return connections;
}

int Engine::running_instances() {
  int count = 0;
  std::lock_guard lock(instances_mutex_);
  for (const auto& instance : instances_) count += instance->pid() > 0;
  return count;
}

std::vector<pid_t> Engine::instance_pids() {
  std::vector<pid_t> pids;
  std::lock_guard lock(instances_mutex_);
  for (const auto& instance : instances_) pids.push_back(instance->pid());
  return pids;
}

CefRefPtr<CefBrowser> Engine::CreateBrowser(const CefWindowInfo& window_info,
                                            CefRefPtr<CefClient> client, const std::string& url,
                                            const CefBrowserSettings& settings) {
  if (!running_ || !CurrentlyOn(TID_UI) || HasForbiddenCharacters(url)) return nullptr;
  CefRefPtr<BrowserImpl> browser = new BrowserImpl(*this, NextBrowserId(), false, client, window_info, settings);
  // A window opened on an address goes to its site's instance now; one opened empty waits in
  // a running instance and is placed at its first navigation.
  EngineInstance* instance = browser->PlaceAt(url);
  auto connection = instance ? instance->Connection() : nullptr;
  if (!connection || !connection->IsOpen()) return nullptr;
  // newWindow: a page of its own window gets frames; a background tab would get none.
  CommandResult created = connection->SendSync(
      "Target.createTarget",
      JsonObject().Str("url", "about:blank").Bool("newWindow", true).Done(), {}, kCommandTimeoutMs);
  std::string target(JsonStr(created.Result(), "targetId"));
  if (!created.ok || target.empty()) {
    browser->Abandon();
    return nullptr;
  }
  if (!browser->Attach(instance, target)) {
    connection->CloseTarget(target);
    browser->Abandon();
    return nullptr;
  }
  if (client) {
    if (auto life = client->GetLifeSpanHandler()) life->OnAfterCreated(browser.get());
  }
  browser->Navigate(url);
  return browser.get();
}

}  // namespace kova::engine

// ---- The global engine API -------------------------------------------------------------------

using kova::engine::Engine;

int CefExecuteProcess(const CefMainArgs&, CefRefPtr<CefApp>, void*) { return -1; }

bool CefInitialize(const CefMainArgs& args, const CefSettings& settings,
                   CefRefPtr<CefApp> application, void*) {
  const bool started = Engine::Get().Initialize(args, settings, application);
  if (started) kova::engine::ConfigureEngineLog(settings.log_file.ToString().c_str(), settings.log_severity);
  return started;
}

void CefShutdown() { Engine::Get().Shutdown(); }

void CefDoMessageLoopWork() { Engine::Get().DoMessageLoopWork(); }

CefRefPtr<CefBrowser> CefBrowserHost::CreateBrowserSync(const CefWindowInfo& window_info,
                                                        CefRefPtr<CefClient> client,
                                                        const CefString& url,
                                                        const CefBrowserSettings& settings,
                                                        void*) {
  return Engine::Get().CreateBrowser(window_info, client, url.ToString(), settings);
}

namespace {

class ClosureTask : public CefTask {
 public:
  explicit ClosureTask(std::function<void()> closure) : closure_(std::move(closure)) {}
  void Execute() override {
    if (closure_) closure_();
  }

 private:
  std::function<void()> closure_;
  IMPLEMENT_REFCOUNTING(ClosureTask);
};

// The runner of the browser renderer thread the caller runs on, or null.
CefRefPtr<CefTaskRunner> OwnRendererRunner() {
  if (auto renderer = Engine::Get().CurrentRendererThread()) {
    return kova::engine::SequenceTaskRunner(renderer);
  }
  return nullptr;
}

}  // namespace

bool CefCurrentlyOn(cef_thread_id_t thread) { return Engine::Get().CurrentlyOn(thread); }

bool CefPostTask(cef_thread_id_t thread, CefRefPtr<CefTask> task) {
  return CefPostDelayedTask(thread, task, 0);
}

bool CefPostDelayedTask(cef_thread_id_t thread, CefRefPtr<CefTask> task, int64_t delay_ms) {
  if (!task) return false;
  return Engine::Get().Post(thread, [task] { task->Execute(); }, delay_ms);
}

CefRefPtr<CefTask> CefCreateClosureTask(std::function<void()> closure) {
  return new ClosureTask(std::move(closure));
}

CefRefPtr<CefTaskRunner> CefTaskRunner::GetForCurrentThread() {
  if (auto renderer = OwnRendererRunner()) return renderer;
  for (cef_thread_id_t thread : {TID_UI, TID_IO, TID_RENDERER}) {
    if (CefCurrentlyOn(thread)) return MakeTaskRunner(Engine::Get().threads(), thread);
  }
  return nullptr;
}

CefRefPtr<CefTaskRunner> CefTaskRunner::GetForThread(cef_thread_id_t thread) {
  // On a browser's renderer thread, TID_RENDERER is that thread.
  if (thread == TID_RENDERER) {
    if (auto renderer = OwnRendererRunner()) return renderer;
  }
  return MakeTaskRunner(Engine::Get().threads(), thread);
}
