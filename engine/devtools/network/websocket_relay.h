// WebSocket handshakes under the request rules. The engine's request interception never pauses
// a WebSocket handshake, and its blocked-address lists do not reach WebSockets either, so the
// engine sends its WebSocket connections (and only those: its proxy switches route web pages
// directly) through a SOCKS5 relay of the layer on loopback. The relay reads each plain ws
// handshake, learns from the handshake key which target session sent it (the session reports
// the key in Network.webSocketWillSendHandshakeRequest), has that session's request control
// judge it like a request of the page to its URL (OnBeforeResourceLoad with its extra headers
// and Referer rule, the cookies it carries through CanGetCookie), forwards the judged
// handshake, keeps from the answer only the cookies CanSetCookie allows, and then relays the
// connection's bytes unchanged.
//
// What the relay cannot judge it refuses: a wss handshake travels encrypted (its cookies and
// headers cannot be read, and the layer cannot learn which session sent it), so it is refused
// whenever any session has request control; a handshake that no session reported, one whose
// judging fails or times out, and one a handler redirects or serves itself are refused too.
// A refused WebSocket fails in the page like one whose server refused it; each refusal is a
// warning in the engine log.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/cef_request.h"
#include "engine/devtools/session/target_session.h"

namespace kova::engine {

// The judge of one target session's handshakes (its request control). Both calls on TID_IO.
class WebSocketJudge {
 public:
  virtual ~WebSocketJudge() = default;
  // A handshake to url with these request headers: done (once, any thread) with the headers
  // to send, or with nothing to refuse it.
  virtual void JudgeHandshake(const std::string& url, CefRequest::HeaderMap headers,
                              std::function<void(std::optional<CefRequest::HeaderMap>)> done) = 0;
  // Whether the handshake answer's Set-Cookie value may reach the engine's store.
  virtual bool MayStoreCookie(const std::string& url, const std::string& set_cookie) = 0;
};

// While a session is prepared: its handshake reports go to the relay, judged by judge (null:
// the session has no request control, its handshakes go as they are).
void WatchWebSockets(const std::shared_ptr<TargetSession>& session,
                     const std::shared_ptr<WebSocketJudge>& judge);

// The engine's switches that route its WebSockets through the relay (starting the relay's
// listener on first use). When the relay cannot listen they name a loopback port that takes
// no connection, so every WebSocket is refused rather than sent unjudged.
std::vector<std::string> WebSocketRelaySwitches();
// UI thread, at engine shutdown: closes the listener and every relayed connection, joins the
// relay's threads.
void StopWebSocketRelay();

// The proxy switches of the engine are the relay's alone.
bool IsWebSocketRelaySwitch(const std::string& name);

}  // namespace kova::engine
