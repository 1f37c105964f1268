// The engine's page-context layer: the hooks through which a browser session feeds it.
//
// Per browser session it tracks frames and the default-world execution context of every
// document, reports them to the application's render-process handler on TID_RENDERER, holds
// each new script at its first statement until the context it runs in has been reported
// (only when the application has a render-process handler), injects the registered extensions
// into every new document, and turns calls of host-made page functions into
// CefV8Handler::Execute. Out-of-process frames (other sites, with their own targets) are not
// reached: only frames that share their page's session are.
#pragma once

#include <memory>
#include <string>

#include "engine/devtools/session/connection.h"

namespace kova::engine {

class BrowserImpl;

// How long a new script is held for its context's OnContextCreated at most, and how long one
// page operation waits for the page's answer.
inline constexpr int64_t kV8HoldLimitMs = 5000;
inline constexpr int64_t kV8CallTimeoutMs = 5000;

// UI thread, from the browser's session set-up, after the browser is registered for its events
// and before any domain is enabled: sets up the session's page-context work (bounded waits).
void V8AttachSession(BrowserImpl* browser, const std::shared_ptr<DevToolsConnection>& connection,
                     const std::string& session_id);
// Connection thread, for every event of the browser's session, before the browser sees it:
// true when the event belonged to this layer alone. Never blocks.
bool V8HandleSessionEvent(BrowserImpl* browser, const MessagePtr& message);
// UI thread: the browser closed (or its creation failed). Its contexts are released.
void V8DetachSession(BrowserImpl* browser);

}  // namespace kova::engine
