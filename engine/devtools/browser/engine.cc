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
  launch.extra_switches = command_line->GetSwitchList();
  if (!launch.log_file.empty()) {
    // The engine appends to the file; it is created private first.
    int fd = open(launch.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  if (!StartChromium(&error)) {
    RemoveOwnedUserDataDir();
    ui_queue_.Close();
    return false;
  }
  restart_attempts_ = 0;
  running_ = true;
  io_thread_.Start();
  StartNetworkThreads();
  renderer_thread_.Start();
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

bool Engine::StartChromium(std::string* error) {
  // The network side's own switches (its WebSocket route) come last, and the command line's
  // switches of the same names are dropped.
  LaunchOptions launch = launch_;
  std::erase_if(launch.extra_switches, [](const auto& entry) { return IsNetworkSwitch(entry.first); });
  std::vector<std::string> argv = BuildChromiumArgv(launch);
  if (!argv.empty()) {
    for (std::string& sw : NetworkSwitches()) argv.push_back(std::move(sw));
  }
  process_ = std::make_unique<ChromiumProcess>();
  UniqueFd command_fd, message_fd;
  if (argv.empty() || !process_->Launch(argv, &command_fd, &message_fd, error)) {
    process_.reset();
    return false;
  }
  const uint64_t generation = ++generation_;
  ui_queue_.Reopen();
  const pid_t group = process_->pid();
  auto connection = std::make_shared<DevToolsConnection>(
      std::move(command_fd), std::move(message_fd),
      [this](const MessagePtr& message) { OnEvent(message); },
      [this, generation, group](const std::string&) {
        // A connection closed by Shutdown (a later generation) belongs to an engine that is
        // writing its profile on the way out: Shutdown gives it time to end by itself.
        if (generation != generation_) return;
        // The engine went away (exit, hang, broken pipe): end its whole tree (a hung one is
        // still there) and close the browsers on the UI thread.
        kill(-group, SIGKILL);
        Post(TID_UI, [this, generation] {
          if (generation == generation_) OnConnectionClosed();
        });
      });
  {
    std::lock_guard lock(mutex_);
    connection_ = connection;
  }
  connection->Start();
  CommandResult first = connection->SendSync("Target.setDiscoverTargets", JsonObject().Bool("discover", true).Done(),
                                             {}, kStartTimeoutMs);
  if (!first.ok) {
    *error = "the engine did not answer: " + first.error;
    ++generation_;  // its closing news, if any, is stale
    {
      std::lock_guard lock(mutex_);
      connection_.reset();
    }
    connection->Stop();
    connection.reset();
    process_->Terminate(0);
    process_.reset();
    return false;
  }
  // Shared workers are no page's children: they are attached here, for the whole engine, and
  // held until their judge is found.
  connection->Send("Target.setAutoAttach",
                   JsonObject()
                       .Bool("autoAttach", true)
                       .Bool("waitForDebuggerOnStart", true)
                       .Bool("flatten", true)
                       .Raw("filter", "[" + JsonObject().Str("type", "shared_worker").Done() + "]")
                       .Done());
  started_ns_ = kova::GetMonotonicTimeNs();
  return true;
}

void Engine::CloseAllBrowsers(bool send_close) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  std::map<std::string, CefRefPtr<BrowserImpl>> browsers;
  std::shared_ptr<DevToolsConnection> connection;
  {
    std::lock_guard lock(mutex_);
    browsers = by_target_;
    connection = connection_;
  }
  for (auto& [target, browser] : browsers) {
    if (send_close && connection) {
      connection->Send("Target.closeTarget", JsonObject().Str("targetId", target).Done());
    }
    browser->FinishClose();
  }
}

void Engine::OnConnectionClosed() {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  CloseAllBrowsers(false);
  std::shared_ptr<DevToolsConnection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = std::move(connection_);
    connection_.reset();
  }
  // The connection's own thread delivered the closing news; it is joined here, not there.
  if (connection) connection->Stop();
  // The tree was killed when the connection closed; the child is reaped now, not at shutdown.
  if (process_) process_->Terminate(0);
  process_.reset();
  StartAgain();
}

void Engine::StartAgain() {
  // An engine that has run for a while gets the full number of tries again; one that dies
  // soon after each start uses them up, and then the process gives up on it.
  if (kova::GetMonotonicTimeNs() - started_ns_ > kStableRunMs * 1000000) restart_attempts_ = 0;
  std::string error;
  while (restart_attempts_ < kRestartTries) {
    const int attempt = ++restart_attempts_;
    if (attempt > 1) kova::SleepMs(static_cast<uint32_t>(kRestartBackoffMs << (attempt - 2)));
    LogEngineLife(CEF_LOG_WARNING, "Chromium ended; starting it again (try " +
                                       std::to_string(attempt) + " of " +
                                       std::to_string(kRestartTries) + ")");
    if (EnsurePrivateDirectory(user_data_dir_, &error) && StartChromium(&error)) return;
    LogEngineLife(CEF_LOG_WARNING, "start failed: " + error);
  }
  LogEngineLife(CEF_LOG_ERROR, "Chromium cannot be started again");
  CefRefPtr<CefApp> app = app_;
  Shutdown();
  if (app) {
    if (auto browser_process = app->GetBrowserProcessHandler()) browser_process->OnEngineLost();
  }
}

void Engine::Shutdown() {
  if (!running_) return;
  NetworkBeforeShutdown();
  CloseAllBrowsers(true);
  std::shared_ptr<DevToolsConnection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = std::move(connection_);
    connection_.reset();
  }
  ++generation_;
  if (connection && connection->IsOpen()) {
    connection->SendSync("Browser.close", "", {}, 2000);
  }
  if (connection) connection->Stop();
  connection.reset();  // joins the connection thread and closes the pipe
  // The engine saves its profile (local storage, cookies) as it closes: only one that does not
  // end by itself in time is killed.
  if (process_) process_->Terminate(kExitGraceMs);
  process_.reset();
  paint_.Stop();
  StopNetworkThreads();
  io_thread_.Stop();
  renderer_thread_.Stop();
  ui_queue_.Close();
  RemoveOwnedUserDataDir();
  {
    std::lock_guard lock(mutex_);
    by_session_.clear();
    by_target_.clear();
  }
  pending_popups_.clear();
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
    case TID_RENDERER: return renderer_thread_.queue().Post(std::move(task), delay_ms);
  }
  return false;
}

bool Engine::CurrentlyOn(cef_thread_id_t thread) const {
  if (thread == TID_UI) return running_ ? std::this_thread::get_id() == ui_thread_
                                        : CurrentThreadKind() == TID_UI;
  return CurrentThreadKind() == thread;
}

std::shared_ptr<DevToolsConnection> Engine::Connection() {
  std::lock_guard lock(mutex_);
  return connection_;
}

void Engine::Register(const CefRefPtr<BrowserImpl>& browser) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  std::lock_guard lock(mutex_);
  by_session_[browser->session_id()] = browser->session();
  by_target_[browser->target_id()] = browser;
}

void Engine::Unregister(BrowserImpl* browser) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  std::lock_guard lock(mutex_);
  by_session_.erase(browser->session_id());
  by_target_.erase(browser->target_id());
}

void Engine::AddSession(const std::shared_ptr<TargetSession>& session) {
  std::lock_guard lock(mutex_);
  by_session_[session->session_id()] = session;
}

void Engine::RemoveSession(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  by_session_.erase(session_id);
}

void Engine::OnEvent(const MessagePtr& message) {
  const std::string_view session = message->SessionId();
  if (session.empty()) {
    Post(TID_UI, [this, message] { OnBrowserEvent(message); });
    return;
  }
  std::shared_ptr<TargetSession> target;
  {
    std::lock_guard lock(mutex_);
    auto it = by_session_.find(session);
    if (it == by_session_.end()) return;
    target = it->second;
  }
  if (message->Method() == "Page.screencastFrame") screencast_frames_.fetch_add(1);
  target->Dispatch(message);
}

void Engine::OnBrowserEvent(const MessagePtr& message) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  const std::string_view method = message->Method();
  const rapidjson::Value* params = message->Params();
  auto find = [this](std::string_view target) -> CefRefPtr<BrowserImpl> {
    std::lock_guard lock(mutex_);
    auto it = by_target_.find(std::string(target));
    return it == by_target_.end() ? nullptr : it->second;
  };
  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    // A page opened by one of ours: its address shows in a later info change (or never, for
    // an empty window), so the decision waits briefly for it.
    const rapidjson::Value* info = JsonObj(params, "targetInfo");
    std::string target(JsonStr(info, "targetId"));
    std::string url(JsonStr(info, "url"));
    if (url == "about:blank") url.clear();
    if (method == "Target.targetCreated") {
      auto opener = find(JsonStr(info, "openerId"));
      if (!opener || JsonStr(info, "type") != "page" || find(target)) return;
      pending_popups_[target] = opener;
      ReleaseHeldPage(target);
      Post(TID_UI, [this, target, generation = generation_.load()] {
        if (generation == generation_) ResolvePopup(target, "");
      }, kPopupAddressWaitMs);
    }
    if (!url.empty()) ResolvePopup(target, url);
  } else if (method == "Target.targetDestroyed" || method == "Target.targetCrashed") {
    if (auto browser = find(JsonStr(params, "targetId"))) browser->FinishClose();
  } else if (method == "Target.attachedToTarget") {
    // Pages this engine attached itself show here too; only shared workers wait for a judge.
    if (TargetKindFromType(JsonStr(JsonObj(params, "targetInfo"), "type")) == TargetKind::kSharedWorker) {
      AssignSharedWorker(message);
    }
  } else if (method == "Target.detachedFromTarget") {
    {
      std::map<std::string, CefRefPtr<BrowserImpl>> browsers;
      {
        std::lock_guard lock(mutex_);
        browsers = by_target_;
      }
      for (auto& [target, browser] : browsers) browser->ForgetChild(JsonStr(params, "sessionId"));
    }
    CefRefPtr<BrowserImpl> browser;
    {
      std::lock_guard lock(mutex_);
      auto it = by_session_.find(JsonStr(params, "sessionId"));
      if (it != by_session_.end()) {
        auto page = by_target_.find(it->second->target_id());
        if (page != by_target_.end() && page->second->session_id() == it->first) browser = page->second;
      }
    }
    if (browser) browser->FinishClose();
  }
}

// Which client judges a shared worker's requests: the worker belongs to its origin, and only a
// document of that origin can have started it, so the judge is the client of the browsers
// showing a document of the worker's origin when it starts (the oldest such browser hands out
// the browser and frame). When no browser shows one (a worker of a data: address, or its page
// already gone) or browsers of different clients do, no one client can be named: the worker
// is closed before it runs, so none of its requests goes out unjudged.
void Engine::AssignSharedWorker(const MessagePtr& attached) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  const rapidjson::Value* info = JsonObj(attached->Params(), "targetInfo");
  const std::string url(JsonStr(info, "url"));
  const std::string_view origin = UrlOrigin(url);
  std::map<std::string, CefRefPtr<BrowserImpl>> browsers;
  std::shared_ptr<DevToolsConnection> connection;
  {
    std::lock_guard lock(mutex_);
    browsers = by_target_;
    connection = connection_;
  }
  CefRefPtr<BrowserImpl> judge;
  bool several_clients = false;
  for (auto& [target, browser] : browsers) {
    if (!browser->HasDocumentOf(origin)) continue;
    if (!judge) {
      judge = browser;
    } else if (judge->GetClient().get() != browser->GetClient().get()) {
      several_clients = true;
    } else if (browser->GetIdentifier() < judge->GetIdentifier()) {
      judge = browser;
    }
  }
  if (judge && !several_clients) {
    judge->AdoptSharedWorker(attached);
    return;
  }
  const std::string why = judge ? " has several possible clients" : " has no window of its origin";
  cef_log(__FILE__, __LINE__, CEF_LOG_WARNING, ("shared worker " + url + why + ": closed").c_str());
  std::string_view target_id = JsonStr(info, "targetId");
  if (connection && !target_id.empty()) {
    connection->Send("Target.closeTarget", JsonObject().Str("targetId", target_id).Done());
  }
}

// Attaching shared workers for the whole engine also holds every new page before it navigates
// (whatever the attachment's filter), which a page opened by a page must not be while its
// address is awaited: it is let go at once through a session of its own (the browser the
// client may make of it attaches again, as before).
void Engine::ReleaseHeldPage(const std::string& target) {
  auto connection = Connection();
  if (!connection) return;
  std::weak_ptr<DevToolsConnection> weak = connection;
  connection->Send("Target.attachToTarget", JsonObject().Str("targetId", target).Bool("flatten", true).Done(), {},
                   [weak](const CommandResult& attached) {
                     auto connection = weak.lock();
                     std::string session(JsonStr(attached.Result(), "sessionId"));
                     if (!connection || !attached.ok || session.empty()) return;
                     connection->Send("Runtime.runIfWaitingForDebugger", "", session);
                     connection->Send("Target.detachFromTarget", JsonObject().Str("sessionId", session).Done());
                   });
}

void Engine::ResolvePopup(const std::string& target, const std::string& url) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  auto it = pending_popups_.find(target);
  if (it == pending_popups_.end()) return;
  CefRefPtr<BrowserImpl> opener = it->second;
  pending_popups_.erase(it);
  opener->OpenPopup(target, url);
}

CefRefPtr<CefBrowser> Engine::CreateBrowser(const CefWindowInfo& window_info,
                                            CefRefPtr<CefClient> client, const std::string& url,
                                            const CefBrowserSettings& settings) {
  if (!running_ || !CurrentlyOn(TID_UI) || HasForbiddenCharacters(url)) return nullptr;
  auto connection = Connection();
  if (!connection || !connection->IsOpen()) return nullptr;
  CefRefPtr<BrowserImpl> browser = new BrowserImpl(*this, NextBrowserId(), false, client, window_info, settings);
  // newWindow: a page of its own window gets frames; a background tab would get none.
  CommandResult created = connection->SendSync(
      "Target.createTarget",
      JsonObject().Str("url", "about:blank").Bool("newWindow", true).Done(), {}, kCommandTimeoutMs);
  std::string target(JsonStr(created.Result(), "targetId"));
  if (!created.ok || target.empty()) return nullptr;
  if (!browser->Attach(connection, target)) {
    connection->Send("Target.closeTarget", JsonObject().Str("targetId", target).Done());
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
  for (cef_thread_id_t thread : {TID_UI, TID_IO, TID_RENDERER}) {
    if (CefCurrentlyOn(thread)) return MakeTaskRunner(Engine::Get(), thread);
  }
  return nullptr;
}

CefRefPtr<CefTaskRunner> CefTaskRunner::GetForThread(cef_thread_id_t thread) {
  return MakeTaskRunner(Engine::Get(), thread);
}
