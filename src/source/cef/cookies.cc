/*
 * Answers the host's requests to read and store browser cookies through CEF's global cookie
 * manager. Both requests first move to the IO thread by posting themselves again with their
 * arguments copied. A read starts a visitor that keeps the first match and reports it from its
 * destructor; that report is then posted to the UI thread, where the reply is sent. A write
 * converts the host's record into an engine cookie and asks for no completion report.
 */
#include "src/source/cef/cookies.h"

#include <utility>

#include "engine/cef_task.h"
#include "src/source/cef/app_handler_impl.h"
#include "src/source/cef/scene_source.h"

namespace kova::scene {

std::string ConsentCookieDomain(const std::string& host) {
  const size_t last = host.rfind('.');
  // A host with one label, such as "localhost", is used whole. The test for 0 also keeps last - 1
  // from wrapping round to the largest size_t.
  if (last == std::string::npos || last == 0) return "." + host;
  // For "shop.example.com" last is 12 and before is 4, giving ".example.com". "example.com" has no
  // earlier dot and gives the same result.
  const size_t before = host.rfind('.', last - 1);
  return "." + (before == std::string::npos ? host : host.substr(before + 1));
}

CefCookie MakeEngineCookie(const browser::SetCookieInfo& info) {
  CefCookie cookie;
  cookie.name = CefString(info.name);
  cookie.value = CefString(info.value);
  if (!info.domain.empty()) cookie.domain = CefString(info.domain);
  if (!info.path.empty()) cookie.path = CefString(info.path);
  cookie.secure = info.secure;
  cookie.httponly = info.httpOnly;
  if (info.expires > 0.0) {
    cookie.has_expires = true;
    cookie.expires.SetDoubleT(info.expires);
  }
  return cookie;
}

FindRequestedCookie::FindRequestedCookie(std::string name, bool secureOnly,
                                         std::function<void(const std::string&)> done)
    : name_(std::move(name)), secureOnly_(secureOnly), done_(std::move(done)) {}

FindRequestedCookie::~FindRequestedCookie() {
  if (done_) done_(value_);
}

bool FindRequestedCookie::Visit(const CefCookie& cookie, int, int, bool& deleteCookie) {
  deleteCookie = false;
  if (secureOnly_ && !cookie.secure) return true;
  if (cookie.name.ToString() != name_) return true;
  value_ = cookie.value.ToString();
  // Returning false ends the visit, so a later cookie of the same name cannot replace the value.
  return false;
}

DeleteSessionCookies::DeleteSessionCookies(std::function<void()> done) : done_(std::move(done)) {}

DeleteSessionCookies::~DeleteSessionCookies() {
  if (done_) done_();
}

bool DeleteSessionCookies::Visit(const CefCookie& cookie, int, int, bool& deleteCookie) {
  // These are the cookies MakeEngineCookie leaves without an expiry, from an expires of zero or
  // less. Returning true keeps the visit going to the next cookie.
  deleteCookie = !cookie.has_expires;
  return true;
}

// ---- The application's cookie requests --------------------------------------------------------

void AppHandlerImpl::GetCookie(const std::string& name, const std::string& url, bool secureOnly) {
  if (!CefCurrentlyOn(TID_IO)) {
    CefPostTask(TID_IO, CefCreateClosureTask([name, url, secureOnly] {
                  AppHandlerImpl::Instance()->GetCookie(name, url, secureOnly);
                }));
    return;
  }
  auto answer = [name, url, secureOnly](const std::string& value) {
    CefPostTask(TID_UI, CefCreateClosureTask([name, url, secureOnly, value] {
                  SceneSource::Instance()->SendCookieReply(name, url, secureOnly, value);
                }));
  };
  CefRefPtr<CefCookieManager> manager = CefCookieManager::GetGlobalManager(nullptr);
  if (!manager) {
    // No visitor exists yet to answer, so the empty reply is sent from here.
    answer(std::string());
    return;
  }
  // The visitor answers when the engine releases it, also when the visit could not start.
  CefRefPtr<FindRequestedCookie> visitor = new FindRequestedCookie(name, secureOnly, answer);
  if (url.empty()) {
    manager->VisitAllCookies(visitor);
  } else {
    manager->VisitUrlCookies(CefString(url), !secureOnly, visitor);
  }
}

void AppHandlerImpl::SetCookie(const browser::SetCookieInfo& info) {
  if (!CefCurrentlyOn(TID_IO)) {
    CefPostTask(TID_IO,
                CefCreateClosureTask([info] { AppHandlerImpl::Instance()->SetCookie(info); }));
    return;
  }
  CefRefPtr<CefCookieManager> manager = CefCookieManager::GetGlobalManager(nullptr);
  if (manager) manager->SetCookie(CefString(info.url), MakeEngineCookie(info), nullptr);
}

}  // namespace kova::scene
