#pragma once

// The process's engine application: the one CefApp of the process, also its browser-process
// and render-process handler. It holds the engine's main arguments and settings, (re)starts the
// engine on the host's Initialize request, adds the process's switches to the engine's command
// line, and holds the process-wide pieces other parts use (page-call executor, default URL
// whitelist, certificate allow-all flag).
//
// Threads: everything runs on the main thread (the engine's UI thread) except the
// render-process callbacks, which come on TID_RENDERER.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/murmur_hash.h"
#include "engine/cef_app.h"
#include "engine/cef_command_line.h"
#include "engine/cef_types.h"
#include "scene/browser/request_records.h"
#include "src/source/cef/certificate_manager.h"
#include "src/source/cef/javascript_executor.h"
#include "src/source/cef/url_whitelist.h"

namespace kova::scene {

// Appended directly to a host-given user-agent product; its leading blank separates the two.
inline constexpr char kUserAgentSuffix[] =
    " Quillbrook/2.2.0 Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko) Chrome/43.0.2357.81 "
    "Safari/537.36";
// The page background used when the host asks for colour 0: opaque, red 0, green 0x26, blue 0x50.
inline constexpr cef_color_t kDefaultBackgroundColor = 0xFF002650;

// The flags an Initialize request sets besides the engine settings.
struct EngineFlags {
  bool smoothScrolling = false;
  bool systemFlash = false;
};

// Writes the host's Initialize record into `settings` and `flags`, in the order the engine
// application applies them: fixed windowless single-thread settings, background colour, user
// agent, flags, log severity, and the three paths/locale (each only when the record's string is
// not empty, so a later Initialize keeps earlier values). Pure; any thread.
void ApplyInitializeInfo(const browser::InitializeInfo& info, CefSettings* settings,
                         EngineFlags* flags);

// Appends the process's switches to the engine's command line in their fixed order. Pure.
void AppendProcessSwitches(const EngineFlags& flags, CefCommandLine* commandLine);

class AppHandlerImpl : public CefApp,
                       public CefBrowserProcessHandler,
                       public CefRenderProcessHandler {
 public:
  // The process-wide instance, made on first use and kept until the process ends.
  static AppHandlerImpl* Instance();
  // Stores the program's arguments (the engine reads its own switches from them), then starts
  // the scene-source adapter with this object's executor and URL whitelist. Once, at start-up.
  static void SetInstance(const CefMainArgs& args);
  // The engine's sub-process test: the result of CefExecuteProcess (-1: this is the browser
  // process itself).
  static int ExecuteProcess();
  static bool IsInitialized();
  // True once the engine died and could not be started again: the process should end with
  // exit code 1 so that its host can start a new one.
  static bool IsEngineLost();
  static bool IsSystemFlashEnabled();

  // The host's Initialize: applies its settings and starts the engine, shutting a running one
  // down first (its browsers close through the normal path, so the host hears each window's
  // destruction). A failed start leaves the engine stopped and reports nothing. Main thread.
  void Initialize(const browser::InitializeInfo& info);

  CefRefPtr<AsyncJavascriptExecutor> GetJavascriptExecutor() const { return executor_; }
  CefRefPtr<UrlWhitelist> GetUrlWhitelist() const { return urlWhitelist_; }
  // Installed once at start-up by the default-whitelist set-up.
  void SetUrlWhitelist(CefRefPtr<UrlWhitelist> whitelist) { urlWhitelist_ = whitelist; }
  // The allow-all switch of the certificate exceptions, as the last Initialize set it.
  bool AllowAllCertificates() const { return certificates_.AllowAll(); }
  const CefSettings& settings() const { return settings_; }

  // The host's cookie requests on the engine's cookie store. Both work on TID_IO (called
  // elsewhere they post themselves there and return). GetCookie's answer goes to the host from
  // the main thread; SetCookie has none. Dropped while the engine does not run.
  void GetCookie(const std::string& name, const std::string& url, bool secureOnly);
  void SetCookie(const browser::SetCookieInfo& info);

  // The certificate exceptions (CertificateManager). Any thread.
  bool AddSSLCertificate(const std::string& pattern) { return certificates_.AddPattern(pattern); }
  bool AddSSLIssuer(const std::string& issuer) { return certificates_.AddExact(issuer); }
  bool IsCertificateAllowed(const std::string& subject, const std::string& issuer) const {
    return certificates_.IsAllowed(subject, issuer);
  }

  // CefApp
  void OnBeforeCommandLineProcessing(const CefString& processType,
                                     CefRefPtr<CefCommandLine> commandLine) override;
  CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }
  // CefBrowserProcessHandler
  void OnContextInitialized() override {}
  // Marks the engine lost and asks the main loop to end.
  void OnEngineLost() override;

  // CefRenderProcessHandler (TID_RENDERER): the page bridge. Contexts of frames whose URL passes
  // the whitelist's host test get the page object and the published entries.
  void OnRenderThreadCreated() override;
  void OnWebKitInitialized() override;
  void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                        CefRefPtr<CefV8Context> context) override;
  void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                         CefRefPtr<CefV8Context> context) override;

  // One pending page callback: the calling page's context and its callback function, the
  // window (client) whose function was called, and when it was stored (a running count).
  struct ContextCallback {
    CefRefPtr<CefV8Context> context;
    CefRefPtr<CefV8Value> callback;
    const void* owner = nullptr;
    uint64_t sequence = 0;
  };
  // A callback stays until its context goes (the host may answer a call more than once), so a
  // page calling in a loop would grow the table without end: each window keeps at most this
  // many, and storing one more lets the window's oldest go (counted and logged once a burst).
  // A real page has a few waiting.
  static constexpr size_t kMaxCallbacksPerWindow = 4096;
  // The next page-call id: 1 first, wrapping to 0 after 4294967295. TID_RENDERER.
  static uint32_t NextCallbackId();
  // TID_RENDERER, inside a page call: keeps `callback` with the current context under `id` for
  // the window `owner` (past kMaxCallbacksPerWindow the owner's oldest goes).
  void StoreJsCallback(uint32_t id, CefRefPtr<CefV8Value> callback, const void* owner);
  // Main thread: the host's answer for `id` runs the stored callback (again for every answer)
  // in its context, on the context's thread. Unknown ids are ignored; the window does not take
  // part.
  void ResolveJsCallback(uint32_t id, const std::string& result, uint32_t windowId, bool isJson);
  // The callback's thread: calls it with the result (JSON when isJson and it parses, else the
  // text as a string).
  static void InvokeJsCallback(CefRefPtr<CefV8Context> context, const ContextCallback& entry,
                               const std::string& result, bool isJson);
  // Main thread: the host's registrations. An empty name is ignored; an empty object name is
  // "scene"; an empty data value publishes an empty object. The window id and flag take no
  // part, except that a function's handler is the client of the named window (none: the entry
  // defines nothing).
  void RegisterJavaScriptData(const std::string& name, const std::string& value,
                              uint32_t windowId, bool flag, const std::string& objectName);
  void RegisterJavaScriptFunction(const std::string& name, uint32_t windowId, bool flag,
                                  const std::string& objectName);
  size_t pendingCallbackCount() const;

 private:
  AppHandlerImpl();

  CefMainArgs mainArgs_;
  CefSettings settings_;
  CertificateManager certificates_;
  CefRefPtr<AsyncJavascriptExecutor> executor_;
  CefRefPtr<UrlWhitelist> urlWhitelist_;
  mutable std::mutex jsCallbacksMutex_;
  std::unordered_map<uint32_t, ContextCallback, IntegerKeyHash> jsCallbacks_;  // guarded by it
  // Per window: its callbacks' (sequence, id), oldest first, and how many it let go since it
  // last had room. Guarded by jsCallbacksMutex_.
  struct OwnerCallbacks {
    std::set<std::pair<uint64_t, uint32_t>> stored;
    uint64_t evicted = 0;
  };
  std::map<const void*, OwnerCallbacks> callbacksByOwner_;
  uint64_t nextCallbackSequence_ = 0;  // guarded by jsCallbacksMutex_

  IMPLEMENT_REFCOUNTING(AppHandlerImpl);
};

// The default URL whitelist set-up of the page bridge: makes the application (first use of
// AppHandlerImpl::Instance) and installs the default whitelist (https, path "/", the build's
// domain list), releasing any earlier one. First thing at start-up.
void SetupDefaultUrlWhitelist();

}  // namespace kova::scene
