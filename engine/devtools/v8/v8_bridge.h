// The engine's page-context layer: the hooks through which a browser session feeds it.
//
// Per browser session it tracks frames and the default-world execution context of every
// document, reports them to the application's render-process handler on TID_RENDERER, holds
// each new document before its first script until its context has been reported (only when
// the application has a render-process handler), injects the registered extensions
// into every new document, and turns calls of host-made page functions into
// CefV8Handler::Execute. A frame in a process of its own (another site) is reached through its
// own session, attached below the page's.
#pragma once

#include <memory>
#include <string>

#include "engine/cef_app.h"
#include "engine/devtools/session/frame_table.h"
#include "engine/devtools/session/target_session.h"

namespace kova::engine {

namespace v8internal {
class V8Session;
}

// How long a new document is held for its context's OnContextCreated at most, and how long one
// page operation waits for the page's answer.
inline constexpr int64_t kV8HoldLimitMs = 5000;
inline constexpr int64_t kV8CallTimeoutMs = 5000;
// The script name (as stacks show it) of the hold that new documents run first.
inline constexpr char kHoldScriptName[] = "kova-engine/hold";

// UI thread, from a session's set-up (a page, or a frame of its own process below one), before
// any domain is enabled: registers the session's page-context events and sets up its work
// (bounded waits). frames is the browser's frame table. The caller keeps the answer until the
// target or its browser closes.
std::shared_ptr<v8internal::V8Session> V8AttachSession(const std::shared_ptr<TargetSession>& target,
                                                       const std::shared_ptr<FrameTable>& frames,
                                                       CefRefPtr<CefApp> app);
// UI thread, after every other script the session adds to new documents: from now on each
// new document of the session waits, before its first script, until its context's
// OnContextCreated has returned (only when the application has a render-process handler).
void V8HoldNewDocuments(const std::shared_ptr<v8internal::V8Session>& session);
// UI thread: the browser closed (or its creation failed). Its contexts are released.
void V8DetachSession(const std::shared_ptr<v8internal::V8Session>& session);

}  // namespace kova::engine
