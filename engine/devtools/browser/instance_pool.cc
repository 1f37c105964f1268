#include "engine/devtools/browser/instance_pool.h"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "base/check.h"
#include "base/clock.h"
#include "engine/cef_logging.h"
#include "engine/cef_task.h"
#include "engine/cef_url.h"
#include "engine/devtools/browser/browser_impl.h"
#include "engine/devtools/browser/engine.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/network/network_hooks.h"
#include "engine/devtools/session/frame_table.h"
#include "engine/devtools/browser/cookie_manager.h"

namespace kova::engine {

// ---- The placement rule ----------------------------------------------------------------------

std::string PlacementSite(const std::string& url) {
  CefURLParts parts;
  if (!CefParseURL(CefString(url), parts)) return std::string();
  std::string host = parts.host.ToString();
  if (host.empty()) return std::string();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!host.empty() && host.back() == '.') host.pop_back();
  // An IPv6 literal or an IPv4 address is its own site.
  if (host.front() == '[' || host.find_first_not_of("0123456789.") == std::string::npos) return host;
  const size_t last = host.rfind('.');
  if (last == std::string::npos || last == 0) return host;
  const size_t before = host.rfind('.', last - 1);
  return before == std::string::npos ? host : host.substr(before + 1);
}

double WindowDemand(int width, int height, int frame_rate) {
  const double area = static_cast<double>(std::max(width, 1)) * std::max(height, 1);
  const double rate = frame_rate > 0 ? std::min(frame_rate, 60) : 30;
  return rate * area / (1280.0 * 720.0);
}

int InstancesForCores(int cores) {
  return std::max(1, static_cast<int>(std::floor(std::max(cores, 1) / kCoresPerInstance)));
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

size_t ChooseSlot(const std::vector<SlotLoad>& slots, int preferred, double demand, int most,
                  double capacity) {
  if (slots.empty()) return 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].running && slots[i].holds_site) return i;
  }
  auto fits = [&](size_t i) { return slots[i].running && slots[i].demand + demand <= capacity; };
  if (preferred >= 0 && static_cast<size_t>(preferred) < slots.size() && fits(static_cast<size_t>(preferred))) {
    return static_cast<size_t>(preferred);
  }
  std::optional<size_t> roomiest, least;
  int running = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].running) continue;
    ++running;
    if (fits(i) && (!roomiest || slots[i].demand < slots[*roomiest].demand)) roomiest = i;
    if (!least || slots[i].demand < slots[*least].demand) least = i;
  }
  if (roomiest) return *roomiest;
  if (running < most) {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i].running) return i;
    }
  }
  return least.value_or(0);
}

// ---- One instance ----------------------------------------------------------------------------

namespace {

void LogInstance(int severity, int slot, const std::string& text) {
  const std::string line = "engine instance " + std::to_string(slot) + ": " + text;
  if (severity >= CEF_LOG_WARNING) {
    std::fprintf(stderr, "%s %s\n", severity >= CEF_LOG_ERROR ? "ERROR" : "WARNING", line.c_str());
  }
  cef_log(__FILE__, __LINE__, severity, line.c_str());
}

}  // namespace

EngineInstance::EngineInstance(Engine& engine, int slot) : engine_(engine), slot_(slot) {}

EngineInstance::~EngineInstance() { JoinStopper(); }

void EngineInstance::JoinStopper() {
  if (stopper_.joinable()) stopper_.join();
}

bool EngineInstance::Spawn(LaunchOptions launch, const std::string& profile_dir, std::string* error) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  // A background stop of this slot may still hold the profile: it ends (bounded) first.
  JoinStopper();
  profile_dir_ = profile_dir;
  launch.user_data_dir = profile_dir;
  // The network side's own switches (its WebSocket route) come last, and the command line's
  // switches of the same names are dropped.
  std::erase_if(launch.extra_switches, [](const auto& entry) { return IsNetworkSwitch(entry.first); });
  std::vector<std::string> argv = BuildChromiumArgv(launch);
  if (!argv.empty()) {
    for (std::string& sw : NetworkSwitches()) argv.push_back(std::move(sw));
  }
  auto process = std::make_unique<ChromiumProcess>();
  UniqueFd command_fd, message_fd;
  if (argv.empty() || !process->Launch(argv, &command_fd, &message_fd, error)) return false;
  const uint64_t generation = ++generation_;
  const pid_t group = process->pid();
  auto connection = std::make_shared<DevToolsConnection>(
      std::move(command_fd), std::move(message_fd),
      [this](const MessagePtr& message) { OnEvent(message); },
      [this, generation, group](const std::string&) {
        // A connection closed by a stop (a later generation) belongs to an instance that is
        // writing its profile on the way out: the stop gives it time to end by itself.
        if (generation != generation_) return;
        // The instance went away (exit, hang, broken pipe): end its whole tree (a hung one is
        // still there) and close its browsers on the UI thread.
        kill(-group, SIGKILL);
        engine_.Post(TID_UI, [this, generation] {
          if (generation == generation_) engine_.OnInstanceEnded(this);
        });
      });
  popup_gate_.Reset();
  {
    std::lock_guard lock(mutex_);
    connection_ = connection;
  }
  connection->Start();
  process_ = std::move(process);
  pid_ = group;
  ready_ = false;
  return true;
}

bool EngineInstance::Start(LaunchOptions launch, const std::string& profile_dir, std::string* error) {
  if (!Spawn(std::move(launch), profile_dir, error)) return false;
  CommandResult first = Connection()->SendSync(
      "Target.setDiscoverTargets", JsonObject().Bool("discover", true).Done(), {}, kStartTimeoutMs);
  return Complete(first, error);
}

bool EngineInstance::StartInBackground(LaunchOptions launch, const std::string& profile_dir,
                                       std::string* error) {
  if (!Spawn(std::move(launch), profile_dir, error)) return false;
  // The first answer (or the connection's end) finishes the start on the UI thread, which
  // meanwhile serves the other instances' windows; a start that takes too long fails.
  const uint64_t generation = generation_;
  auto finish = [this, generation](const CommandResult& result) {
    if (generation != generation_ || !starting()) return;
    std::string why;
    if (!Complete(result, &why)) LogInstance(CEF_LOG_WARNING, slot_, "did not start: " + why);
  };
  Connection()->Send("Target.setDiscoverTargets", JsonObject().Bool("discover", true).Done(), {},
                     [this, finish](const CommandResult& result) {
                       engine_.Post(TID_UI, [finish, result] { finish(result); });
                     });
  engine_.Post(TID_UI, [finish] { finish(CommandResult{false, "timed out", nullptr}); },
               kStartTimeoutMs);
  return true;
}

void EngineInstance::WhenStarted(std::function<void(bool started)> then) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  if (!starting()) {
    then(running());
    return;
  }
  waiters_.push_back(std::move(then));
}

void EngineInstance::RunWaiters(bool started) {
  std::vector<std::function<void(bool)>> waiters;
  waiters.swap(waiters_);
  for (auto& then : waiters) then(started);
}

bool EngineInstance::Complete(const CommandResult& first, std::string* error) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  std::shared_ptr<DevToolsConnection> connection = Connection();
  if (!first.ok || !connection) {
    *error = "the engine did not answer: " + first.error;
    ++generation_;  // its closing news, if any, is stale
    {
      std::lock_guard lock(mutex_);
      connection_.reset();
    }
    if (connection) connection->Stop();
    if (process_) process_->Terminate(0);
    process_.reset();
    pid_ = -1;
    RunWaiters(false);
    return false;
  }
  // Shared workers are no page's children: they are attached here, for the whole instance, and
  // held until their judge is found.
  connection->Send("Target.setAutoAttach",
                   JsonObject()
                       .Bool("autoAttach", true)
                       .Bool("waitForDebuggerOnStart", true)
                       .Bool("flatten", true)
                       .Raw("filter", "[" + JsonObject().Str("type", "shared_worker").Done() + "]")
                       .Done());
  ready_ = true;
  started_ns_ = kova::GetMonotonicTimeNs();
  LogInstance(CEF_LOG_INFO, slot_, "started, profile " + profile_dir_);
  RunWaiters(true);
  return true;
}

std::shared_ptr<DevToolsConnection> EngineInstance::TakeConnection() {
  ++generation_;  // the closing news of the taken connection is stale
  std::shared_ptr<DevToolsConnection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = std::move(connection_);  // leaves connection_ empty
  }
  if (connection) NetworkInstanceEnded(connection.get());
  return connection;
}

void EngineInstance::StopNow(int grace_ms) {
  std::shared_ptr<DevToolsConnection> connection = TakeConnection();
  if (connection && connection->IsOpen()) connection->SendSync("Browser.close", "", {}, 2000);
  if (connection) connection->Stop();
  connection.reset();
  // The instance saves its profile (local storage, cookies) as it closes: only one that does
  // not end by itself in time is killed.
  if (process_) process_->Terminate(grace_ms);
  process_.reset();
  pid_ = -1;
  ready_ = false;
  pending_popups_.clear();
  waiters_.clear();  // at shutdown: their browsers are closing
  JoinStopper();
}

void EngineInstance::StopInBackground(int grace_ms) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  std::shared_ptr<DevToolsConnection> connection = TakeConnection();
  if (connection && connection->IsOpen()) connection->Send("Browser.close", "");
  JoinStopper();
  std::shared_ptr<ChromiumProcess> process(std::move(process_));
  pid_ = -1;
  ready_ = false;
  pending_popups_.clear();
  LogInstance(CEF_LOG_INFO, slot_, "idle: stopping");
  stopper_ = std::thread([connection, process, grace_ms]() mutable {
    if (process) process->Terminate(grace_ms);
    if (connection) connection->Stop();
  });
}

void EngineInstance::Reap() {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  CloseAllBrowsers(false);
  std::shared_ptr<DevToolsConnection> connection = TakeConnection();
  // The connection's own thread delivered the closing news; it is joined here, not there.
  if (connection) connection->Stop();
  // The tree was killed when the connection closed; the child is reaped now.
  if (process_) process_->Terminate(0);
  process_.reset();
  pid_ = -1;
  ready_ = false;
  pending_popups_.clear();
  RunWaiters(false);  // an instance that ended while it started: its windows stay where they are
}

std::shared_ptr<DevToolsConnection> EngineInstance::Connection() {
  std::lock_guard lock(mutex_);
  return connection_;
}

bool EngineInstance::Post(cef_thread_id_t thread, std::function<void()> task, int64_t delay_ms) {
  return engine_.Post(thread, std::move(task), delay_ms);
}

bool EngineInstance::CurrentlyOn(cef_thread_id_t thread) const { return engine_.CurrentlyOn(thread); }

void EngineInstance::AddSession(const std::shared_ptr<TargetSession>& session) {
  std::lock_guard lock(mutex_);
  by_session_[session->session_id()] = session;
}

void EngineInstance::RemoveSession(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  by_session_.erase(session_id);
}

void EngineInstance::Register(const CefRefPtr<BrowserImpl>& browser) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  std::lock_guard lock(mutex_);
  by_session_[browser->session_id()] = browser->session();
  by_target_[browser->target_id()] = browser;
}

void EngineInstance::Unregister(BrowserImpl* browser) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  std::lock_guard lock(mutex_);
  by_session_.erase(browser->session_id());
  auto it = by_target_.find(browser->target_id());
  if (it != by_target_.end() && it->second.get() == browser) by_target_.erase(it);
}

size_t EngineInstance::browser_count() {
  std::lock_guard lock(mutex_);
  return by_target_.size();
}

bool EngineInstance::idle() { return placed_ == 0 && pending_popups_.empty() && browser_count() == 0; }

void EngineInstance::AddPlaced(const std::string& site, double demand) {
  ++placed_;
  demand_ += demand;
  if (!site.empty()) ++sites_[site];
}

void EngineInstance::RemovePlaced(const std::string& site, double demand) {
  placed_ = std::max(0, placed_ - 1);
  demand_ = placed_ == 0 ? 0 : std::max(0.0, demand_ - demand);
  auto it = sites_.find(site);
  if (it != sites_.end() && --it->second <= 0) sites_.erase(it);
}

void EngineInstance::CloseAllBrowsers(bool send_close) {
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
      connection->CloseTarget(target);
    }
    browser->FinishClose();
  }
}

void EngineInstance::OnEvent(const MessagePtr& message) {
  const std::string_view session = message->SessionId();
  if (session.empty()) {
    if (!PassBrowserEvent(message)) return;
    Post(TID_UI, [this, message, generation = generation_.load()] {
      if (generation == generation_) OnBrowserEvent(message);
    });
    return;
  }
  std::shared_ptr<TargetSession> target;
  {
    std::lock_guard lock(mutex_);
    auto it = by_session_.find(session);
    if (it != by_session_.end()) target = it->second;
  }
  if (!target) {
    OnReleasingEvent(message);
    return;
  }
  target->Dispatch(message);
}

void EngineInstance::OnReleasingEvent(const MessagePtr& message) {
  if (message->Method() != "Fetch.requestPaused") return;
  const std::string session(message->SessionId());
  const std::string page = popup_gate_.ReleasingTarget(session);
  auto connection = Connection();
  if (page.empty() || !connection) return;
  const rapidjson::Value* params = message->Params();
  // No request of a page awaiting judgement goes out; its first navigation's address is what
  // it is judged by.
  connection->Send("Fetch.failRequest",
                   JsonObject()
                       .Str("requestId", JsonStr(params, "requestId"))
                       .Str("errorReason", "BlockedByClient")
                       .Done(),
                   session);
  const std::string url(JsonStr(JsonObj(params, "request"), "url"));
  if (JsonStr(params, "resourceType") != "Document" || !popup_gate_.OnInfoChanged(page, url)) return;
  Post(TID_UI, [this, page, url, generation = generation_.load()] {
    if (generation == generation_) ResolvePopup(page, url);
  });
}

bool EngineInstance::PassBrowserEvent(const MessagePtr& message) {
  const std::string_view method = message->Method();
  const rapidjson::Value* params = message->Params();
  if (method == "Target.targetCreated") {
    const rapidjson::Value* info = JsonObj(params, "targetInfo");
    const std::string_view target = JsonStr(info, "targetId");
    const std::string_view opener = JsonStr(info, "openerId");
    const bool ours = JsonStr(info, "type") == "page" && !opener.empty() && FindTarget(opener) &&
                      !FindTarget(target);
    PopupGate::Surplus burst;
    const int64_t now_ms = static_cast<int64_t>(kova::GetMonotonicTimeNs() / 1000000);
    const PopupGate::Created created = popup_gate_.OnCreated(target, opener, ours, now_ms, &burst);
    if (!burst.opener.empty()) {
      static const std::string kOutpaced =
          std::to_string(kPopupsPerSecond) + " a second (closed unjudged)";
      LogInstance(CEF_LOG_WARNING, slot_,
                  DropBurstLine(burst.opener, "pages it opens", kOutpaced.c_str(), burst.closed));
    }
    if (created == PopupGate::Created::kClose) {
      if (auto connection = Connection()) {
        connection->CloseTarget(target);
      }
      return false;
    }
    return created == PopupGate::Created::kJudge;
  }
  if (method == "Target.targetInfoChanged") {
    const rapidjson::Value* info = JsonObj(params, "targetInfo");
    return popup_gate_.OnInfoChanged(JsonStr(info, "targetId"), JsonStr(info, "url"));
  }
  if (method == "Target.attachedToTarget") {
    const rapidjson::Value* info = JsonObj(params, "targetInfo");
    return popup_gate_.OnAttached(JsonStr(params, "sessionId"), JsonStr(info, "targetId"),
                                  JsonStr(info, "type"));
  }
  if (method == "Target.detachedFromTarget") {
    return popup_gate_.OnDetached(JsonStr(params, "sessionId"));
  }
  if (method == "Target.targetDestroyed" || method == "Target.targetCrashed") {
    return popup_gate_.OnDestroyed(JsonStr(params, "targetId"));
  }
  return true;
}

CefRefPtr<BrowserImpl> EngineInstance::FindTarget(std::string_view target) {
  std::lock_guard lock(mutex_);
  auto it = by_target_.find(std::string(target));
  return it == by_target_.end() ? nullptr : it->second;
}

void EngineInstance::OnBrowserEvent(const MessagePtr& message) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  const std::string_view method = message->Method();
  const rapidjson::Value* params = message->Params();
  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    // A page opened by one of ours: its address shows in a later info change (or never, for
    // an empty window), so the decision waits briefly for it. The popup's target is this
    // instance's, so the popup stays with its opener.
    const rapidjson::Value* info = JsonObj(params, "targetInfo");
    std::string target(JsonStr(info, "targetId"));
    std::string url(JsonStr(info, "url"));
    if (url == "about:blank") url.clear();
    if (method == "Target.targetCreated") {
      auto opener = FindTarget(JsonStr(info, "openerId"));
      if (!opener || JsonStr(info, "type") != "page" || FindTarget(target)) return;
      pending_popups_[target] = opener;
      ReleaseHeldPage(target);
      Post(TID_UI, [this, target, generation = generation_.load()] {
        if (generation == generation_) ResolvePopup(target, "");
      }, kPopupAddressWaitMs);
    }
    if (!url.empty()) ResolvePopup(target, url);
  } else if (method == "Target.targetDestroyed" || method == "Target.targetCrashed") {
    if (auto browser = FindTarget(JsonStr(params, "targetId"))) browser->FinishClose();
  } else if (method == "Target.attachedToTarget") {
    // Pages this instance attached itself show here too; only shared workers wait for a judge.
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
// is closed before it runs, so none of its requests goes out unjudged. A shared worker lives in
// the instance of the documents that started it, so only this instance's browsers are asked.
void EngineInstance::AssignSharedWorker(const MessagePtr& attached) {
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
    connection->CloseTarget(target_id);
  }
}

// Attaching shared workers for the whole instance also holds every new page before it
// navigates (whatever the attachment's filter), which a page opened by a page must not be while
// its address is awaited: it is let go at once through a session of its own (the browser the
// client may make of it attaches again, as before).
void EngineInstance::ReleaseHeldPage(const std::string& target) {
  auto connection = Connection();
  if (!connection) return;
  std::weak_ptr<DevToolsConnection> weak = connection;
  connection->Send("Target.attachToTarget", JsonObject().Str("targetId", target).Bool("flatten", true).Done(), {},
                   [this, weak, target](const CommandResult& attached) {
                     auto connection = weak.lock();
                     std::string session(JsonStr(attached.Result(), "sessionId"));
                     if (!connection || !attached.ok || session.empty()) return;
                     if (!popup_gate_.AddReleasing(session, target)) {
                       // Judged meanwhile: the engine's own session takes over.
                       connection->Send("Runtime.runIfWaitingForDebugger", "", session);
                       connection->Send("Target.detachFromTarget", JsonObject().Str("sessionId", session).Done());
                       return;
                     }
                     // Every request of the page pauses here until it is judged (OnEvent).
                     connection->Send("Fetch.enable", R"({"patterns":[{"urlPattern":"*"}]})", session);
                     connection->Send("Runtime.runIfWaitingForDebugger", "", session);
                   });
}

void EngineInstance::ResolvePopup(const std::string& target, const std::string& url) {
  KOVA_CHECK_MSG(CefCurrentlyOn(TID_UI), "UI thread only");
  auto it = pending_popups_.find(target);
  if (it == pending_popups_.end()) return;
  CefRefPtr<BrowserImpl> opener = it->second;
  pending_popups_.erase(it);
  const std::string releasing = popup_gate_.ReleasingSessionOf(target);
  popup_gate_.Judged(target);
  if (auto connection = Connection(); connection && !releasing.empty()) {
    connection->Send("Target.detachFromTarget", JsonObject().Str("sessionId", releasing).Done());
  }
  opener->OpenPopup(target, url);
  engine_.CheckIdle(this);
}

}  // namespace kova::engine
