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
// A wss handshake travels encrypted: its cookies and headers cannot be read or changed. The
// relay learns its URL from the session that reported a WebSocket to the same host and port
// (Network.webSocketCreated) and tunnels it unchanged only when that session's rules would
// change nothing in it (the handler lets the URL load unedited, cookies go and are stored
// freely, no extra header or Referer rule applies) and its server's certificate passes the
// session's certificate gate; where several sessions reported that host and port, every one of
// them must agree. Otherwise, whenever any session has request control, it is refused.
//
// What the relay cannot judge it refuses: a handshake that no session reported, one whose
// judging fails or times out, and one a handler redirects or serves itself.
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
  // An encrypted (wss) handshake to url: done (once, any thread) with true when it may go
  // unchanged, since the rules would change nothing in it and its certificate passes.
  virtual void JudgeTunnel(const std::string& url, std::function<void(bool)> done) = 0;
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
