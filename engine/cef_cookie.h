// Cookies: the one cookie store all browsers share, its visitors and the client's cookie
// permissions.
//
// Every operation of the manager may be called on any thread; the work and every callback
// (visitor, completion) run on TID_IO, in the order the operations were called.
#pragma once

#include <cstdint>

#include "engine/cef_base.h"
#include "engine/cef_string.h"

// A UTC time broken into fields; all zero means "not set".
struct CefTime {
  int year = 0;          // four digits
  int month = 0;         // 1..12
  int day_of_week = 0;   // 0 = Sunday
  int day_of_month = 0;  // 1..31
  int hour = 0, minute = 0, second = 0, millisecond = 0;

  // Seconds since 1970-01-01 UTC (fractions kept to the millisecond); 0 for "not set".
  void SetDoubleT(double seconds);
  double GetDoubleT() const;
  void SetTimeT(int64_t seconds) { SetDoubleT(static_cast<double>(seconds)); }
  int64_t GetTimeT() const { return static_cast<int64_t>(GetDoubleT()); }
};

struct CefCookie {
  CefString name;
  CefString value;
  // A leading '.' marks a domain cookie (sent to sub-domains too); without it the cookie is
  // host-only.
  CefString domain;
  CefString path;
  bool secure = false;
  bool httponly = false;
  CefTime creation;
  CefTime last_access;
  // False: a session cookie (gone when the engine stops).
  bool has_expires = false;
  CefTime expires;
};

class CefCookieVisitor : public virtual CefBaseRefCounted {
 public:
  // TID_IO, once per cookie (count from 0 of total). deleteCookie = true removes this cookie;
  // false stops the visit. The visitor is released when the visit ends (also when there was
  // nothing to visit, without any Visit call).
  virtual bool Visit(const CefCookie& cookie, int count, int total, bool& deleteCookie) = 0;
};

class CefCompletionCallback : public virtual CefBaseRefCounted {
 public:
  virtual void OnComplete() = 0;
};

class CefSetCookieCallback : public virtual CefBaseRefCounted {
 public:
  virtual void OnComplete(bool success) = 0;
};

class CefDeleteCookiesCallback : public virtual CefBaseRefCounted {
 public:
  virtual void OnComplete(int num_deleted) = 0;
};

class CefCookieManager : public virtual CefBaseRefCounted {
 public:
  // The store of every browser; null while the engine does not run. callback (optional) runs on
  // TID_IO once the store is ready.
  static CefRefPtr<CefCookieManager> GetGlobalManager(CefRefPtr<CefCompletionCallback> callback);

  // Visits every cookie (HttpOnly ones included), by domain, then longest path first, then
  // oldest first. False when the visit cannot start (engine gone).
  virtual bool VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor) = 0;
  // Visits the cookies a request to url would carry (domain, path and secure rules), longest
  // path first, then oldest first; HttpOnly ones only when includeHttpOnly.
  virtual bool VisitUrlCookies(const CefString& url, bool includeHttpOnly,
                               CefRefPtr<CefCookieVisitor> visitor) = 0;
  // Stores cookie as if url's response had set it (an empty domain makes it host-only for url's
  // host, an empty path takes "/"). False at once for an unparsable url; callback gets the
  // engine's verdict.
  virtual bool SetCookie(const CefString& url, const CefCookie& cookie,
                         CefRefPtr<CefSetCookieCallback> callback) = 0;
  // Deletes the cookies a request to url would carry (all cookies when url is empty), only
  // those named cookie_name when it is not empty; callback gets the number deleted.
  virtual bool DeleteCookies(const CefString& url, const CefString& cookie_name,
                             CefRefPtr<CefDeleteCookiesCallback> callback) = 0;
  // Keeps the persistent cookies in a store file under path (created 0700; the file 0600):
  // they are loaded into the engine now and written back whenever they change (at the latest
  // at CefShutdown). Session cookies are written only when persist_session_cookies. An empty
  // path keeps them in the engine's profile only. False when path cannot be used.
  virtual bool SetStoragePath(const CefString& path, bool persist_session_cookies,
                              CefRefPtr<CefCompletionCallback> callback) = 0;
  // Writes the store file now (when there is one).
  virtual bool FlushStore(CefRefPtr<CefCompletionCallback> callback) = 0;
};

// A client's cookie permissions, asked on TID_IO. A refused cookie is never sent (requests
// get their Cookie header without it) and never kept: a Set-Cookie of a response is removed
// from the store right after the engine stored it, a page's document.cookie or
// cookieStore.set write of it is dropped before it reaches the store.
// Known gaps, measured against the engine: a refused Set-Cookie of a network response is in
// the store from the moment the engine keeps it until the layer removes it (one command after
// the response headers; in our runs it was already gone when the page's first script read
// document.cookie, but a request leaving in that window could carry it unless CanGetCookie
// refuses it too); document.cookie reads are not filtered by CanGetCookie; a request whose
// every cookie is refused carries an empty Cookie header; a cookie a page writes that is
// allowed becomes visible to document.cookie after a round trip through the layer (about a
// millisecond), not at once.
class CefCookieHandler : public virtual CefBaseRefCounted {
 public:
  virtual bool CanGetCookie(const CefString& /*url*/, const CefCookie& /*cookie*/) { return true; }
  virtual bool CanSetCookie(const CefString& /*url*/, const CefCookie& /*cookie*/) { return true; }
};
