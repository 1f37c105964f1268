// Request control of one browser over the DevTools Fetch, Network and Security domains.
//
// When the browser's client has a request handler or a cookie handler, every request of the
// page is paused at the request stage (Fetch): navigations go through OnBeforeBrowse (TID_UI),
// every request through the certificate gate (OnVerifyCertificate), OnBeforeResourceLoad and
// GetResourceHandler (TID_IO), and is then continued with the edited URL, method and headers,
// fulfilled from the resource handler, or failed. Responses reach OnResourceResponse, redirects
// OnResourceRedirect (TID_IO), certificate errors OnCertificateError (TID_UI). The cookie
// handler's refusals are applied to each request's Cookie header, to stored Set-Cookie headers
// (removed at once) and to document.cookie / cookieStore writes (routed through the layer).
//
// Threads: OnEvent runs on the connection thread and only posts; all other work runs on TID_IO
// or TID_UI. Owned by its BrowserImpl; Detach (UI thread, when the browser closes) drops the
// handlers, after which pending requests are failed quietly.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "engine/cef_client.h"
#include "engine/devtools/session/connection.h"
#include "engine/devtools/network/network_objects.h"

namespace kova::engine {

class BrowserImpl;

// A frame of browser other than its main frame, as far as one of its requests tells (its
// protocol frame id and the address it was loading); its parent is the main frame.
CefRefPtr<CefFrame> CreateSubFrame(CefRefPtr<BrowserImpl> browser, std::string frame_id,
                                   std::string url);

class RequestInterceptor : public std::enable_shared_from_this<RequestInterceptor> {
 public:
  // UI thread, while the browser's session is prepared (before its page runs). Null when the
  // client has neither handler (then nothing is paused and nothing costs).
  static std::shared_ptr<RequestInterceptor> Attach(BrowserImpl* browser,
                                                    const CefRefPtr<CefClient>& client);
  // Connection thread: true when the event was consumed (others stay with the browser).
  bool OnEvent(const MessagePtr& message);
  // UI thread.
  void Detach();

  struct Paused;
  struct Origin;

 private:
  RequestInterceptor(BrowserImpl* browser, CefRefPtr<CefRequestHandler> requests,
                     CefRefPtr<CefCookieHandler> cookies);
  void Enable();

  // TID_IO steps of one paused request.
  void Begin(std::shared_ptr<Paused> paused);
  void AfterBrowse(std::shared_ptr<Paused> paused);
  void AfterResourceLoad(std::shared_ptr<Paused> paused);
  void ServeFromHandler(std::shared_ptr<Paused> paused, CefRefPtr<CefResourceHandler> handler);
  void ReadBody(std::shared_ptr<Paused> paused);
  void Fulfil(std::shared_ptr<Paused> paused);
  void ContinueToNetwork(std::shared_ptr<Paused> paused);
  // Answers the cookie script's read of what its document may see; false for other requests.
  bool ServeCookieView(const std::shared_ptr<Paused>& paused);
  void Fail(const std::string& fetch_id, const char* reason);
  // Every answer to a paused request goes through here, once: a request already answered (or
  // failed by the pause limit) is not answered again, and an answer the engine refuses fails
  // the request, so none stays paused.
  void Answer(const std::string& fetch_id, std::string_view method, std::string params);
  void FailIfStillPaused(const std::string& fetch_id);
  // The certificate gate of url's origin: decided now, or later through resume (TID_IO) once
  // the origin's handshake is done.
  enum class GateAnswer { kAllowed, kRefused, kLater };
  GateAnswer CertificateGate(const std::string& url, std::function<void(bool pass)> resume);
  void FinishProbe(const std::string& key, const std::optional<CertificateRecord>& record);
  void ConfirmCertificate(const std::string& url, const rapidjson::Value& security);  // TID_IO

  void OnResponse(const MessagePtr& message);           // TID_IO
  void OnResponseExtraInfo(const MessagePtr& message);  // TID_IO
  void OnCertificateError(const MessagePtr& message);   // TID_IO, then TID_UI
  void OnCookieWrite(const MessagePtr& message);        // TID_IO

  void Send(std::string_view method, std::string params, DevToolsConnection::Callback callback = {});
  CefRefPtr<CefFrame> FrameFor(const std::string& frame_id, const std::string& url);
  bool Handlers(CefRefPtr<BrowserImpl>* browser, CefRefPtr<CefRequestHandler>* requests,
                CefRefPtr<CefCookieHandler>* cookies);
  std::string CookieAllowedHeader(const std::string& url, const std::string& header);

  const std::string session_id_;
  const std::string main_frame_id_;

  std::mutex mutex_;
  CefRefPtr<BrowserImpl> browser_;           // guarded by mutex_; null once detached
  CefRefPtr<CefRequestHandler> requests_;    // guarded by mutex_
  CefRefPtr<CefCookieHandler> cookies_;      // guarded by mutex_
  std::map<int, std::string> context_origins_;  // guarded by mutex_: execution context -> origin

  // TID_IO only.
  std::map<std::string, CefRefPtr<RequestImpl>> by_network_id_;  // for responses
  std::map<std::string, std::string> frame_by_network_id_;
  std::map<std::string, std::string> url_by_network_id_;         // for stored cookies
  std::map<std::string, CefRefPtr<RequestImpl>> by_fetch_id_;    // for redirect hops
  std::map<std::string, std::string> fetch_by_network_id_;       // latest hop of a request
  std::map<std::string, std::shared_ptr<Origin>> origins_;       // "host:port" -> certificate
  std::set<std::string> unanswered_;                             // paused, not yet answered
};

}  // namespace kova::engine
