// The browser client's request control: navigation checks against the request whitelist,
// extra headers and Referer stripping, redirect bookkeeping, response logging, the cookie
// permissions and cookie clearing, and the certificate gate with the holder shown in the bar.

#include <string>
#include <string_view>
#include <vector>

#include "engine/cef_logging.h"
#include "engine/cef_task.h"
#include "engine/cef_url.h"
#include "src/source/cef/app_handler_impl.h"
#include "src/source/cef/client_handler_impl.h"
#include "src/source/cef/cookies.h"
#include "src/source/cef/whitelist.h"

#include "src/source/cef/build_settings.h"

namespace kova::scene {
namespace {

using browser::BrowserWindowPtr;
using browser::Whitelist;

// RFC 9110 token: one or more of the visible characters other than delimiters.
bool IsHttpToken(const std::string& name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ClientHandlerImpl::NormalizeUrl(const std::string& url) {
  if (url.empty()) return std::string();
  CefURLParts parts;
  if (!CefParseURL(CefString(url), parts)) return std::string();
  return parts.scheme.ToString() + "://" + parts.host.ToString() + parts.path.ToString();
}

// ---- Extra headers ----------------------------------------------------------------------------

void ClientHandlerImpl::OnAddHeader(const BrowserWindowPtr&, const std::string& name,
                                    const std::string& value) {
  // A name that is not an HTTP token cannot go on any request: the engine would refuse the
  // whole request it was added to.
  if (!IsHttpToken(name)) {
    const std::string shown = name.size() > 64 ? name.substr(0, 64) + "..." : name;
    cef_log(__FILE__, __LINE__, CEF_LOG_WARNING,
            ("[OnAddHeader] refused header name \"" + shown + "\": not an HTTP token").c_str());
    return;
  }
  std::lock_guard guard(requestLock_);
  extraHeaders_[name] = value;
}

void ClientHandlerImpl::OnRemoveHeader(const BrowserWindowPtr&, const std::string& name) {
  std::lock_guard guard(requestLock_);
  extraHeaders_.erase(name);
}

// ---- Navigation checks and resource loads -----------------------------------------------------

std::string ClientHandlerImpl::NavigationUrl(CefRefPtr<CefRequest> request, bool isRedirect) {
  std::string url = request->GetURL().ToString();
  if (isRedirect) {
    std::lock_guard guard(requestLock_);
    const auto it = pendingRedirectUrls_.find(request->GetIdentifier());
    if (it != pendingRedirectUrls_.end()) {
      if (!it->second.empty()) url = it->second;
      pendingRedirectUrls_.erase(it);
    }
  }
  return url;
}

bool ClientHandlerImpl::PopupNavigates(CefRefPtr<CefBrowser> browser, CefRefPtr<CefRequest> request,
                                       bool isRedirect) {
  const std::string url = NavigationUrl(request, isRedirect);
  // The first navigation goes to the host and the window closes. The navigation itself never
  // runs (the page it names would otherwise load, unseen, in a window that is closing), and
  // neither does any later one. A check that comes after the window closed reports nothing.
  const auto it = popups_.find(browser->GetIdentifier());
  if (it != popups_.end() && !it->second.reported) {
    it->second.reported = true;
    if (window_) window_->SendExternalLink(kExternalLinkPopup, url);
    browser->GetHost()->CloseBrowser(true);
  }
  return true;
}

bool ClientHandlerImpl::OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame,
                                       CefRefPtr<CefRequest> request, bool isRedirect) {
  const std::string url = NavigationUrl(request, isRedirect);
  const bool allowed = Whitelist::Instance().IsAllowed(url, browser::WhitelistPermission::Navigate);
  if (!allowed && frame && frame->IsMain() && window_) {
    window_->SendExternalLink(kExternalLinkBlockedNavigation, url);
  }
  return !allowed;
}

void ClientHandlerImpl::OnResourceRedirect(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                           CefRefPtr<CefRequest> request, CefString& newUrl) {
  // Only navigations are checked again after a redirect.
  const cef_resource_type_t type = request->GetResourceType();
  if (type != RT_MAIN_FRAME && type != RT_SUB_FRAME) return;
  std::lock_guard guard(requestLock_);
  // A navigation whose check never comes (a cancelled load) must not let the map grow without
  // bound; the check of a hop also has the hop's own URL to go by.
  if (pendingRedirectUrls_.size() >= 1024) pendingRedirectUrls_.clear();
  pendingRedirectUrls_[request->GetIdentifier()] = newUrl.ToString();
}

cef_return_value_t ClientHandlerImpl::OnBeforeResourceLoad(CefRefPtr<CefBrowser>,
                                                           CefRefPtr<CefFrame>,
                                                           CefRefPtr<CefRequest> request,
                                                           CefRefPtr<CefRequestCallback>) {
  CefRequest::HeaderMap headers;
  request->GetHeaderMap(headers);
  const std::string url = request->GetURL().ToString();
  const Whitelist& whitelist = Whitelist::Instance();
  if (whitelist.IsAllowed(url, browser::WhitelistPermission::ExtraHeaders)) {
    std::lock_guard guard(requestLock_);
    for (const auto& [name, value] : extraHeaders_) {
      headers.erase(CefString(name));
      headers.emplace(CefString(name), CefString(value));
    }
  }
  if (!whitelist.IsAllowed(url, browser::WhitelistPermission::Referer))
    headers.erase(CefString("Referer"));
  request->SetHeaderMap(headers);
  return RV_CONTINUE;
}

bool ClientHandlerImpl::OnResourceResponse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                           CefRefPtr<CefRequest> request,
                                           CefRefPtr<CefResponse> response) {
  if (cef_get_min_log_level() >= CEF_LOG_WARNING) return false;
  // URLs are logged without query, user info or fragment: they may carry secrets.
  const std::string line =
      "[OnResourceResponse] browser=" + std::to_string(browser ? browser->GetIdentifier() : -1) +
      " frame=" + (frame ? NormalizeUrl(frame->GetURL().ToString()) : std::string()) +
      " request=" + NormalizeUrl(request->GetURL().ToString()) +
      " response.status=" + std::to_string(response->GetStatus()) +
      " response.statusText=" + response->GetStatusText().ToString();
  cef_log(__FILE__, __LINE__, CEF_LOG_INFO, line.c_str());
  return false;
}

// ---- Cookies ----------------------------------------------------------------------------------

bool ClientHandlerImpl::CanGetCookie(const CefString& url, const CefCookie&) {
  return Whitelist::Instance().IsAllowed(url.ToString(), browser::WhitelistPermission::GetCookie);
}

bool ClientHandlerImpl::CanSetCookie(const CefString& url, const CefCookie& cookie) {
  return Whitelist::Instance().IsAllowed(
      url.ToString(), cookie.has_expires ? browser::WhitelistPermission::SetPersistentCookie
                                         : browser::WhitelistPermission::SetSessionCookie);
}

void ClientHandlerImpl::OnClearCookies(const BrowserWindowPtr&, bool deleteSessionCookies) {
  ClearCookies(deleteSessionCookies);
}

void ClientHandlerImpl::ClearCookies(bool deleteSessionCookies) {
  CefRefPtr<ClientHandlerImpl> self(this);
  CefPostTask(TID_IO, CefCreateClosureTask([self, deleteSessionCookies] {
                self->IOT_ClearCookies(deleteSessionCookies);
              }));
}

namespace {

// Acknowledges a cookie clearing from the main thread while the client still has its window.
void PostClearCookiesReply(CefRefPtr<ClientHandlerImpl> handler, bool deleteSessionCookies) {
  CefPostTask(TID_UI, CefCreateClosureTask([handler, deleteSessionCookies] {
                if (handler->window())
                  handler->window()->SendClearCookiesReply(deleteSessionCookies);
              }));
}

class AfterDeleteAll : public CefDeleteCookiesCallback {
 public:
  AfterDeleteAll(CefRefPtr<ClientHandlerImpl> handler, bool deleteSessionCookies)
      : handler_(std::move(handler)), deleteSessionCookies_(deleteSessionCookies) {}
  void OnComplete(int) override {
    if (!deleteSessionCookies_) {
      PostClearCookiesReply(handler_, false);
      return;
    }
    CefRefPtr<CefCookieManager> manager = CefCookieManager::GetGlobalManager(nullptr);
    if (!manager) return;
    CefRefPtr<ClientHandlerImpl> handler = handler_;
    manager->VisitAllCookies(
        new DeleteSessionCookies([handler] { PostClearCookiesReply(handler, true); }));
  }

 private:
  CefRefPtr<ClientHandlerImpl> handler_;
  bool deleteSessionCookies_;
  IMPLEMENT_REFCOUNTING(AfterDeleteAll);
};

}  // namespace

void ClientHandlerImpl::IOT_ClearCookies(bool deleteSessionCookies) {
  CefRefPtr<CefCookieManager> manager = CefCookieManager::GetGlobalManager(nullptr);
  if (!manager) return;
  // The acknowledgement waits for the deletion's completion, so the host never hears "cleared"
  // while cookies are still there.
  manager->DeleteCookies(CefString(), CefString(), new AfterDeleteAll(this, deleteSessionCookies));
}

void ClientHandlerImpl::SetConsentCookie() {
  browser::SetCookieInfo info;
  info.url = loadingPageUrl_;
  info.name = "eu-cookie-compliance-agreed";
  info.value = "1";
  info.domain = ConsentCookieDomain(KOVA_BUILT_IN_PAGE_HOST);
  info.path = "/";
  AppHandlerImpl::Instance()->SetCookie(info);
}

// ---- Certificates -----------------------------------------------------------------------------

std::string ClientHandlerImpl::GetCertificateHolder(CefRefPtr<CefSSLInfo> sslInfo) {
  std::string holder;
  if (!sslInfo || !sslInfo->GetSubject()) return holder;
  std::vector<CefString> names;
  sslInfo->GetSubject()->GetOrganizationNames(names);
  for (const CefString& name : names) {
    if (!holder.empty()) holder += "|";
    holder += name.ToString();
  }
  return holder;
}

bool ClientHandlerImpl::CertificateMatchesFrame(CefRefPtr<CefFrame> frame,
                                                CefRefPtr<CefSSLInfo> sslInfo) const {
  if (!frame || !sslInfo) return false;
  const CefString url = frame->GetURL();
  CefURLParts parts;
  if (url.empty() || !CefParseURL(url, parts)) return false;
  const std::string host = parts.host.ToString();
  const std::string commonName =
      sslInfo->GetSubject() ? sslInfo->GetSubject()->GetCommonName().ToString() : std::string();
  if (host.empty() && commonName.empty()) return true;
  if (!host.empty() && host == commonName) return true;
  // The built-in pages' own certificate also stands for the trusted domains they serve.
  return !commonName.empty() && commonName == KOVA_BUILT_IN_PAGE_HOST && urlWhitelist_ &&
         urlWhitelist_->IsDomainAllowed(host);
}

bool ClientHandlerImpl::OnVerifyCertificate(CefRefPtr<CefBrowser>, CefRefPtr<CefSSLInfo> sslInfo) {
  if (!sslInfo) return false;
  const std::string issuer =
      sslInfo->GetIssuer() ? sslInfo->GetIssuer()->GetCommonName().ToString() : std::string();
  const std::string subject =
      sslInfo->GetSubject() ? sslInfo->GetSubject()->GetCommonName().ToString() : std::string();
  const bool allowed = AppHandlerImpl::Instance()->IsCertificateAllowed(subject, issuer);
  if (allowed) {
    // The browsers and frames belong to the UI thread; the answer to the engine does not wait.
    CefRefPtr<ClientHandlerImpl> self(this);
    CefPostTask(TID_UI, CefCreateClosureTask([self, sslInfo, subject] {
                  if (self->acceptedCertificates_.size() >= 64) self->acceptedCertificates_.clear();
                  self->acceptedCertificates_[subject] = sslInfo;
                  self->ShowCertificateHolder(sslInfo);
                }));
  }
  return allowed;
}

void ClientHandlerImpl::ShowCertificateHolder(CefRefPtr<CefSSLInfo> sslInfo) {
  if (!hasAuxiliary_ || !auxiliaryBrowser_ || !mainBrowser_) return;
  if (!CertificateMatchesFrame(mainBrowser_->GetMainFrame(), sslInfo)) return;
  bool expected = false;
  if (!certHolderShown_.compare_exchange_strong(expected, true)) return;
  shownCertHolder_ = GetCertificateHolder(sslInfo);
  WriteCertHolder();
}

void ClientHandlerImpl::ShowCertificateHolderFor(CefRefPtr<CefBrowser> browser,
                                                 CefRefPtr<CefFrame> frame) {
  if (!frame || !hasAuxiliary_) return;
  // The bar reloads whenever the main page is loaded or reloaded; a holder already shown for
  // the current address is written into its new document again.
  if (auxiliaryBrowser_ && auxiliaryBrowser_->IsSame(browser)) {
    WriteCertHolder();
    return;
  }
  if (!mainBrowser_ || !mainBrowser_->IsSame(browser)) return;
  CefURLParts parts;
  if (!CefParseURL(frame->GetURL(), parts)) return;
  // Certificates are kept by their common name: the page's host names its own, and the
  // built-in page host's certificate also stands for the trusted domains' pages.
  auto it = acceptedCertificates_.find(parts.host.ToString());
  if (it == acceptedCertificates_.end()) {
    it = acceptedCertificates_.find(KOVA_BUILT_IN_PAGE_HOST);
    if (it == acceptedCertificates_.end() || !CertificateMatchesFrame(frame, it->second)) return;
  }
  ShowCertificateHolder(it->second);
}

bool ClientHandlerImpl::OnCertificateError(CefRefPtr<CefBrowser>, cef_errorcode_t, const CefString&,
                                           CefRefPtr<CefSSLInfo>,
                                           CefRefPtr<CefRequestCallback> callback) {
  // A chain the engine refused passes only through the host's explicit allow-all switch; a
  // name exception never makes an invalid chain pass.
  if (!AppHandlerImpl::Instance()->AllowAllCertificates() || !callback) return false;
  callback->Continue(true);
  return true;
}

}  // namespace kova::scene
