// The cookie policy of one target session: the client's cookie handler judges the cookies a
// request sends (refused ones are left out of its Cookie header), the ones a response stores
// (the engine stores them first: refused ones are removed at once) and the page's own writes
// (document.cookie and cookieStore.set, which a page script routes through the layer).
//
// Threads: the session's events arrive on the connection thread and only post; the judging runs
// on TID_IO. Detach (UI thread, when the browser closes) drops the handler.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cef_cookie.h"
#include "engine/cef_request.h"
#include "engine/devtools/network/network_cookies.h"
#include "engine/devtools/session/target_session.h"

namespace kova::engine {

class CookiePolicy : public std::enable_shared_from_this<CookiePolicy> {
 public:
  // While the session is set up (before its target runs): registers the cookie events and adds
  // the page script where the target has documents.
  static std::shared_ptr<CookiePolicy> Attach(const std::shared_ptr<TargetSession>& session,
                                              CefRefPtr<CefCookieHandler> cookies);
  // TID_IO: a request's Cookie header to url as it may go.
  std::string AllowedHeader(const std::string& url, const std::string& header);
  // TID_IO: the Set-Cookie headers of a response from url, which the engine stored already.
  void RemoveRefused(const std::string& url, const CefRequest::HeaderMap& response_headers);
  // TID_IO: whether a Set-Cookie value that reached url may be stored.
  bool MayStore(const std::string& url, const std::string& set_cookie);
  // TID_IO: whether the handler would change nothing in a request to url and its answer that
  // the layer cannot read: every cookie of the jar that url gets may go, and a session cookie
  // and a persistent one that url sets may be stored.
  bool ChangesNothing(const std::string& url);
  // TID_IO, for a target whose responses' Set-Cookie headers the engine never reports (a shared
  // worker's): the whole cookie jar now (a bounded wait), taken before a request goes out, and
  // afterwards the cookies stored or changed since that jar judged as url's response's, the
  // refused ones removed. A cookie something else stored meanwhile is judged too (it may be
  // removed when this url may not set it: stricter, never looser).
  std::vector<CookieRecord> Jar();
  void RemoveRefusedSince(const std::string& url, const std::vector<CookieRecord>& before);
  // TID_IO: when url is the cookie script's read of what its document may see, the cookies
  // the handler lets that document get (as a Cookie header's text); nothing for other requests.
  std::optional<std::string> View(const std::string& url);
  // UI thread.
  void Detach();

 private:
  CookiePolicy(std::shared_ptr<TargetSession> session, CefRefPtr<CefCookieHandler> cookies)
      : session_(std::move(session)), cookies_(std::move(cookies)) {}
  CefRefPtr<CefCookieHandler> Handler();
  // TID_IO: the cookies a Network.getCookies or getAllCookies call returns (a bounded wait).
  std::vector<CookieRecord> ReadCookies(std::string_view method, std::string_view params);
  bool OnContextCreated(const MessagePtr& message);    // connection thread
  bool OnContextDestroyed(const MessagePtr& message);  // connection thread
  bool OnBindingCalled(const MessagePtr& message);     // connection thread
  void OnCookieWrite(const MessagePtr& message);       // TID_IO

  const std::shared_ptr<TargetSession> session_;
  std::mutex mutex_;
  CefRefPtr<CefCookieHandler> cookies_;         // guarded by mutex_; null once detached
  std::map<int, std::string> context_origins_;  // guarded by mutex_: execution context -> origin
};

}  // namespace kova::engine
