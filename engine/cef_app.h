// The engine application and the process-level calls.
//
// Threads: CefInitialize, CefDoMessageLoopWork and CefShutdown are called on one thread, which
// becomes TID_UI. The engine drives one Chromium process tree over its DevTools pipe; no call
// here waits for it longer than a bounded time-out.
#pragma once

#include "engine/cef_base.h"
#include "engine/cef_browser.h"
#include "engine/cef_command_line.h"
#include "engine/cef_string.h"
#include "engine/cef_types.h"
#include "engine/cef_v8.h"

class CefBrowserProcessHandler : public virtual CefBaseRefCounted {
 public:
  // UI thread, inside CefInitialize once the engine answers.
  virtual void OnContextInitialized() {}
  // UI thread, when the engine ended on its own and could not be started again (it is started
  // again with the same settings, a bounded number of times, whenever it ends): the engine no
  // longer runs, as after CefShutdown, and every browser has closed.
  virtual void OnEngineLost() {}
};

// Render-side callbacks of the application; called on TID_RENDERER. The start-up callbacks run
// on the engine's renderer thread; the context callbacks of each browser run in order on that
// browser's own renderer thread (also TID_RENDERER), so a page that never yields holds up only
// its own browser's callbacks.
class CefRenderProcessHandler : public virtual CefBaseRefCounted {
 public:
  // TID_RENDERER, once after the renderer thread has started.
  virtual void OnRenderThreadCreated() {}
  // TID_RENDERER, once before the first page context exists (register extensions here).
  virtual void OnWebKitInitialized() {}
  // TID_RENDERER, for every page context of every frame (main and sub-frames) of every browser,
  // before the document's first script runs: the page waits until this returns (bounded: a
  // handler that takes longer than the engine's hold limit lets the page go on). The context is
  // valid during the call and may be kept. The holding costs every page script one round trip
  // to the engine at its first statement (about 1.5 ms), but only when the application has a
  // render-process handler.
  virtual void OnContextCreated(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                CefRefPtr<CefV8Context> /*context*/) {}
  // TID_RENDERER, once for every context that OnContextCreated saw, when its document goes
  // away (navigation, frame removal, browser closed). The context is no longer valid.
  virtual void OnContextReleased(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                 CefRefPtr<CefV8Context> /*context*/) {}
};

class CefApp : public virtual CefBaseRefCounted {
 public:
  // UI thread, inside CefInitialize, before the engine starts. process_type is empty for the
  // browser process (the only one that asks). The command line holds the switches of the
  // program's own command line; what the application appends is passed to the engine.
  virtual void OnBeforeCommandLineProcessing(const CefString& /*process_type*/,
                                             CefRefPtr<CefCommandLine> /*command_line*/) {}
  virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() { return nullptr; }
};

// The program is never one of the engine's sub-processes (those are Chromium's own): -1.
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* sandbox_info);

// Starts the engine: launches Chromium with the settings, waits (bounded) for its first answer
// and starts TID_IO and TID_RENDERER. False when the settings are refused, Chromium cannot be
// started or does not answer, or the engine already runs. The calling thread becomes TID_UI.
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings,
                   CefRefPtr<CefApp> application, void* sandbox_info);

// Closes every browser (each reports OnBeforeClose), ends Chromium and its process tree, stops
// the engine's threads and removes a profile directory the engine created itself. Idempotent;
// CefInitialize may run again afterwards. UI thread.
void CefShutdown();

// Runs the UI tasks and UI callbacks that are due and returns; never blocks.
void CefDoMessageLoopWork();
