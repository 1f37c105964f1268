#pragma once

// The host's cookie requests on the engine's one cookie store: the visitors that look a cookie
// up and delete session cookies, the engine record made from a host's SetCookie, and the
// consent cookie's domain. Cookie permissions (which sites may send or store cookies) are the
// request whitelist's, asked by ClientHandlerImpl::CanGetCookie/CanSetCookie.
//
// Threads: visitors run and are released on the engine's IO thread; each hands its answer to
// a closure that the caller makes post to the main thread (no send happens on the IO thread).

#include <functional>
#include <string>

#include "engine/cef_cookie.h"
#include "scene/browser/request_records.h"

namespace kova::scene {

// "." + the last two labels of host: the web domain a built-in page host lies in.
std::string ConsentCookieDomain(const std::string& host);

// The engine record for a host's SetCookie: strings converted from UTF-8; domain and path only
// when not empty; a positive expiry makes a persistent cookie expiring then, anything else a
// session cookie.
CefCookie MakeEngineCookie(const browser::SetCookieInfo& info);

// Finds the first visited cookie named `name` (secure ones only when secureOnly). `done`
// receives the value taken (empty when none matched) once, when the engine releases the visitor.
class FindRequestedCookie : public CefCookieVisitor {
 public:
  FindRequestedCookie(std::string name, bool secureOnly,
                      std::function<void(const std::string& value)> done);
  ~FindRequestedCookie() override;
  bool Visit(const CefCookie& cookie, int count, int total, bool& deleteCookie) override;

 private:
  std::string name_;
  bool secureOnly_;
  std::string value_;
  std::function<void(const std::string&)> done_;
  IMPLEMENT_REFCOUNTING(FindRequestedCookie);
};

// Deletes every visited cookie without an expiry; `done` runs once when the engine releases it.
class DeleteSessionCookies : public CefCookieVisitor {
 public:
  explicit DeleteSessionCookies(std::function<void()> done);
  ~DeleteSessionCookies() override;
  bool Visit(const CefCookie& cookie, int count, int total, bool& deleteCookie) override;

 private:
  std::function<void()> done_;
  IMPLEMENT_REFCOUNTING(DeleteSessionCookies);
};

}  // namespace kova::scene
