#include "src/source/cef/app_handler_impl.h"

#include <string>
#include <string_view>

#include "engine/cef_cookie.h"
#include "src/source/cef/scene_source.h"
#include "src/source/cef/startup.h"
#include "src/source/cef/whitelist.h"

namespace kova::scene {
namespace {

bool g_engineInitialized = false;
bool g_engineLost = false;

// A host string the engine can take as a setting: no NUL or line break (either would cut or
// split the engine's switch) and no longer than a path may be (a longer one cannot even be
// passed as a switch). Anything else is refused like an empty string, so the earlier value
// stays and one bad Initialize cannot keep every later engine from starting.
constexpr size_t kMaxSettingBytes = 4096;
bool UsableSetting(const std::string& value) {
  return !value.empty() && value.size() <= kMaxSettingBytes &&
         value.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}
// Set by each Initialize before the engine starts; the switches read them.
EngineFlags g_flags;

}  // namespace

void ApplyInitializeInfo(const browser::InitializeInfo& info, CefSettings* settings,
                         EngineFlags* flags) {
  settings->single_process = 1;
  settings->no_sandbox = 1;
  settings->windowless_rendering_enabled = 1;
  settings->multi_threaded_message_loop = 0;
  settings->ignore_certificate_errors = 0;
  settings->remote_debugging_port = 0;
  settings->background_color =
      info.backgroundColor != 0 ? info.backgroundColor : kDefaultBackgroundColor;
  if (UsableSetting(info.userAgentProduct)) {
    settings->user_agent = CefString(info.userAgentProduct + kUserAgentSuffix);
  }
  flags->smoothScrolling = info.smoothScrolling;
  flags->systemFlash = info.systemFlash;
  // Host levels count from 1 = the engine's default severity; 0 turns logging off, and so does
  // a level past the most severe one (no such severity exists to convert it to).
  settings->log_severity = info.logLevel == 0 || info.logLevel - 1 > LOGSEVERITY_ERROR
                               ? LOGSEVERITY_DISABLE
                               : static_cast<cef_log_severity_t>(info.logLevel - 1);
  if (UsableSetting(info.cachePath)) settings->cache_path = CefString(info.cachePath);
  if (UsableSetting(info.logFile)) settings->log_file = CefString(info.logFile);
  if (UsableSetting(info.locale)) settings->locale = CefString(info.locale);
}

void AppendProcessSwitches(const EngineFlags& flags, CefCommandLine* commandLine) {
  commandLine->AppendSwitch("disable-gpu");
  commandLine->AppendSwitch("disable-gpu-compositing");
  commandLine->AppendSwitch(flags.smoothScrolling ? "enable-smooth-scrolling"
                                                  : "disable-gpu-vsync");
  if (!commandLine->HasSwitch("disable-extensions") &&
      !commandLine->HasSwitch("disable-pdf-extension")) {
    commandLine->AppendSwitch("disable-surfaces");
  }
  if (flags.systemFlash) commandLine->AppendSwitch("enable-system-flash");
}

AppHandlerImpl::AppHandlerImpl() : executor_(new AsyncJavascriptExecutor()) {}

AppHandlerImpl* AppHandlerImpl::Instance() {
  // Kept until the process ends: the engine and the adapter hold plain uses of it.
  static CefRefPtr<AppHandlerImpl> instance(new AppHandlerImpl());
  return instance.get();
}

void AppHandlerImpl::SetInstance(const CefMainArgs& args) {
  Instance()->mainArgs_ = args;
  StartSceneSource(Instance()->GetJavascriptExecutor(), Instance()->GetUrlWhitelist());
}

int AppHandlerImpl::ExecuteProcess() {
  return CefExecuteProcess(Instance()->mainArgs_, nullptr, nullptr);
}

bool AppHandlerImpl::IsInitialized() { return g_engineInitialized; }

bool AppHandlerImpl::IsEngineLost() { return g_engineLost; }

void AppHandlerImpl::OnEngineLost() {
  g_engineInitialized = false;
  g_engineLost = true;
  g_quitRequested.store(true);
}

bool AppHandlerImpl::IsSystemFlashEnabled() { return g_flags.systemFlash; }

void AppHandlerImpl::Initialize(const browser::InitializeInfo& info) {
  if (info.allowAllUrls) {
    browser::Whitelist::Instance().AddEntry(".*", true, browser::kAllWhitelistPermissions,
                                            nullptr);
  }
  certificates_.SetAllowAll(info.allowAllCertificates);
  if (g_engineInitialized) {
    CefShutdown();
    g_engineInitialized = false;
  }
  const CefSettings previous = settings_;
  const EngineFlags previousFlags = g_flags;
  ApplyInitializeInfo(info, &settings_, &g_flags);
  g_engineInitialized = CefInitialize(mainArgs_, settings_, this, nullptr);
  if (!g_engineInitialized) {
    // Settings the engine could not start with (a cache directory it cannot make, a locale it
    // refuses) must not stay behind: a later Initialize keeps the earlier values it leaves
    // empty, and would fail again with them.
    settings_ = previous;
    g_flags = previousFlags;
  }
  // Session cookies stay out of the store file: they end with the engine.
  if (g_engineInitialized && !info.cookieStoragePath.empty()) {
    if (CefRefPtr<CefCookieManager> manager = CefCookieManager::GetGlobalManager(nullptr)) {
      manager->SetStoragePath(CefString(info.cookieStoragePath), false, nullptr);
    }
  }
}

void AppHandlerImpl::OnBeforeCommandLineProcessing(const CefString& /*processType*/,
                                                   CefRefPtr<CefCommandLine> commandLine) {
  AppendProcessSwitches(g_flags, commandLine.get());
}

void SetupDefaultUrlWhitelist() {
  AppHandlerImpl::Instance()->SetUrlWhitelist(CreateDefaultUrlWhitelist());
}

}  // namespace kova::scene
