// Request control of one target session (a browser's page, or one of its child targets) over
// the DevTools Fetch, Network and Security domains.
//
// When the browser's client has a request handler or a cookie handler, every request of the
// target is paused at the request stage (Fetch): navigations go through OnBeforeBrowse (TID_UI),
// every request through the certificate gate (certificate_gate.h), OnBeforeResourceLoad and
// GetResourceHandler (TID_IO), and is then continued with the edited URL, method and headers,
// fulfilled from the resource handler, or failed. Responses reach OnResourceResponse, redirects
// OnResourceRedirect (TID_IO), certificate errors OnCertificateError (TID_UI). The cookie
// handler's refusals are the session's CookiePolicy's (cookie_policy.h).
//
// Threads: the session's events arrive on the connection thread and only post; all other work runs on TID_IO
// or TID_UI. One per target session (a page or one of its child targets), owned by the browser
// the target belongs to; Detach (UI thread, when the browser closes) drops the handlers, after
// which pending requests are failed quietly.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "engine/cef_client.h"
#include "engine/devtools/session/frame.h"
#include "engine/devtools/session/frame_table.h"
#include "engine/devtools/session/target_session.h"
#include "engine/devtools/net/network_objects.h"
#include "engine/devtools/network/websocket_relay.h"
#include "engine/devtools/network/network_cookies.h"

namespace kova::engine {

class CertificateGate;
class CookiePolicy;

class RequestInterceptor : public std::enable_shared_from_this<RequestInterceptor>, public WebSocketJudge {
 public:
  // While the session is prepared (before its target runs): registers the request events in
  // the session's table and enables the domains. frames is the browser's frame table.
  // Null when the client has neither handler (then nothing is paused and nothing costs).
  static std::shared_ptr<RequestInterceptor> Attach(const std::shared_ptr<TargetSession>& session,
                                                    const std::shared_ptr<FrameTable>& frames);
  // UI thread.
  void Detach();

  // TID_IO: a WebSocket handshake of the session (websocket_relay.h).
  void JudgeHandshake(const std::string& url, CefRequest::HeaderMap headers,
                      std::function<void(std::optional<CefRequest::HeaderMap>)> done) override;
  bool MayStoreCookie(const std::string& url, const std::string& set_cookie) override;
  void JudgeTunnel(const std::string& url, std::function<void(bool)> done) override;

  struct Paused;

 private:
  RequestInterceptor(std::shared_ptr<TargetSession> session, std::shared_ptr<FrameTable> frames,
                     CefRefPtr<CefBrowser> browser, CefRefPtr<CefRequestHandler> requests,
                     CefRefPtr<CefCookieHandler> cookies);
  void Register();
  void Enable();
  // TID_IO: OnBeforeResourceLoad of a handshake's stand-in request, then after_load (TID_IO)
  // with whether it may go.
  void HandshakeResourceLoad(CefRefPtr<CefBrowser> browser, CefRefPtr<CefRequestHandler> requests,
                             CefRefPtr<CefFrame> frame, CefRefPtr<RequestImpl> request,
                             std::function<void(bool)> after_load);

  // Connection thread: the session's events (true: consumed).
  bool OnRequestPaused(const MessagePtr& message);
  bool OnResponseEvent(const MessagePtr& message);
  bool OnLoadingEnd(const MessagePtr& message);
  bool OnResponseExtraInfoEvent(const MessagePtr& message);
  bool OnCertificateErrorEvent(const MessagePtr& message);
  void PostStep(void (RequestInterceptor::*step)(const MessagePtr&), const MessagePtr& message);

  // TID_IO steps of one paused request.
  void Begin(std::shared_ptr<Paused> paused);
  void AfterBrowse(std::shared_ptr<Paused> paused);
  void AfterResourceLoad(std::shared_ptr<Paused> paused);
  void ServeFromHandler(std::shared_ptr<Paused> paused, CefRefPtr<CefResourceHandler> handler);
  void ReadBody(std::shared_ptr<Paused> paused);
  void Fulfil(std::shared_ptr<Paused> paused);
  void ContinueToNetwork(std::shared_ptr<Paused> paused);
  // Answers a new data:, blob: or filesystem: document's question whether it may be (the
  // navigation check, which the request stage never sees for such documents); false for other
  // requests.
  bool ServeLocalDocumentCheck(const std::shared_ptr<Paused>& paused);
  // Answers the cookie script's read of what its document may see; false for other requests.
  bool ServeCookieView(const std::shared_ptr<Paused>& paused);
  void Fail(const std::string& fetch_id, const char* reason);
  // Every answer to a paused request goes through here, once: a request already answered (or
  // failed by the pause limit) is not answered again, and an answer the engine refuses fails
  // the request, so none stays paused.
  void Answer(const std::string& fetch_id, std::string_view method, std::string params);
  // TID_IO: fails the requests paused longer than the limit and comes back for the next one
  // (`at`: when this sweep was asked for; a sweep an earlier one replaced does nothing).
  void SweepPaused(int64_t at);
  // TID_IO: a sweep at `at` (monotonic ns), unless one comes sooner.
  void SweepPausedAt(int64_t at);

  void OnResponse(const MessagePtr& message);           // TID_IO
  void OnResponseExtraInfo(const MessagePtr& message);  // TID_IO
  void OnCertificateError(const MessagePtr& message);   // TID_IO, then TID_UI

  void Send(std::string_view method, std::string params, DevToolsConnection::Callback callback = {});
  CefRefPtr<CefFrame> FrameFor(const std::string& frame_id);
  bool Handlers(CefRefPtr<CefBrowser>* browser, CefRefPtr<CefRequestHandler>* requests,
                CefRefPtr<CefCookieHandler>* cookies);

  const std::shared_ptr<TargetSession> session_;
  const std::shared_ptr<FrameTable> frames_;

  std::mutex mutex_;
  CefRefPtr<CefBrowser> browser_;            // guarded by mutex_; null once detached
  CefRefPtr<CefRequestHandler> requests_;    // guarded by mutex_
  CefRefPtr<CefCookieHandler> cookies_;      // guarded by mutex_
  std::shared_ptr<CookiePolicy> cookie_policy_;  // set by Attach; null without a cookie handler
  std::shared_ptr<CertificateGate> certificates_;  // set by Attach; null without a request handler

  // TID_IO only.
  std::map<std::string, CefRefPtr<RequestImpl>> by_network_id_;  // for responses
  std::map<std::string, std::string> frame_by_network_id_;
  std::map<std::string, std::string> url_by_network_id_;         // for stored cookies
  std::map<std::string, CefRefPtr<RequestImpl>> by_fetch_id_;    // for redirect hops
  std::map<std::string, std::string> fetch_by_network_id_;       // latest hop of a request
  // Paused, not yet answered: when each is failed by the pause limit (monotonic ns), and the
  // same by that time. One sweep task at a time fails those whose time came.
  std::map<std::string, int64_t> unanswered_;
  std::set<std::pair<int64_t, std::string>> pause_ends_;
  int64_t sweep_at_ = 0;  // the sweep task asked for, 0: none
  // Where the engine reports no stored cookies (a shared worker): the jar before each request
  // went out, by network id, with the URL it went to.
  const bool compare_jars_;
  std::map<std::string, std::pair<std::string, std::vector<CookieRecord>>> jar_before_;
  void JudgeStoredSince(const std::string& network_id);  // TID_IO
};

}  // namespace kova::engine
