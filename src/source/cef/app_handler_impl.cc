#include "src/source/cef/app_handler_impl.h"

#include "engine/cef_cookie.h"
#include "src/source/cef/scene_source.h"
#include "src/source/cef/whitelist.h"

namespace kova::scene {
namespace {

bool g_engineInitialized = false;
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
  if (!info.userAgentProduct.empty()) {
    settings->user_agent = CefString(info.userAgentProduct + kUserAgentSuffix);
  }
  flags->smoothScrolling = info.smoothScrolling;
  flags->systemFlash = info.systemFlash;
  // Host levels count from 1 = the engine's default severity; 0 turns logging off.
  settings->log_severity = info.logLevel == 0
                               ? LOGSEVERITY_DISABLE
                               : static_cast<cef_log_severity_t>(info.logLevel - 1);
  if (!info.cachePath.empty()) settings->cache_path = CefString(info.cachePath);
  if (!info.logFile.empty()) settings->log_file = CefString(info.logFile);
  if (!info.locale.empty()) settings->locale = CefString(info.locale);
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
  ApplyInitializeInfo(info, &settings_, &g_flags);
  g_engineInitialized = CefInitialize(mainArgs_, settings_, this, nullptr);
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
