#include "engine/devtools/network/cookie_policy.h"

#include <cstdio>
#include <random>

#include "base/clock.h"
#include "engine/cef_url.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/network/cookie_jar.h"
#include "engine/devtools/network/network_cookies.h"
#include "engine/devtools/net/network_objects.h"

namespace kova::engine {
namespace {

// The binding through which the cookie script hands page cookie writes to the layer.
constexpr char kCookieBinding[] = "__kovaCookieWrite";

// Replaces document.cookie's setter and cookieStore.set with ones that hand the write to the
// layer, which stores it only when the client's cookie handler allows it. Reads go to the layer
// too: a synchronous request of the document's own origin for the path VIEW (the layer answers
// it itself, never the network) gives the cookies the handler lets the document get; cookieStore
// reads keep the names that view shows. Any failure reads as no cookie. The binding is taken
// and its global name removed before page scripts run.
constexpr char kCookieScript[] = R"JS((function(){
  var B='__kovaCookieWrite';var send=window[B];if(typeof send!=='function')return;
  try{delete window[B];}catch(e){}
  var post=function(t){try{send(JSON.stringify({c:String(t),l:String(location.href)}));}catch(e){}};
  var X=XMLHttpRequest,open=X.prototype.open,xsend=X.prototype.send;
  var view=function(){try{var x=new X();open.call(x,'GET',location.origin+'VIEW?u='+location.href.split('#')[0],false);
    xsend.call(x);return x.status===200?String(x.responseText):'';}catch(e){return '';}};
  var names=function(){var n={};view().split('; ').forEach(function(p){var i=p.indexOf('=');
    if(p)n[i<0?'':p.slice(0,i)]=1;});return n;};
  var d=Object.getOwnPropertyDescriptor(Document.prototype,'cookie');
  if(d&&d.get){Object.defineProperty(Document.prototype,'cookie',{configurable:false,enumerable:true,
    get:function(){return view();},set:function(v){post(v);}});}
  if(window.CookieStore&&CookieStore.prototype.getAll){var ga=CookieStore.prototype.getAll,g1=CookieStore.prototype.get;
    Object.defineProperty(CookieStore.prototype,'getAll',{configurable:false,writable:false,
      value:function(){var n=names();return ga.apply(this,arguments).then(function(l){
        return l.filter(function(c){return n[c.name]===1;});});}});
    Object.defineProperty(CookieStore.prototype,'get',{configurable:false,writable:false,
      value:function(){var n=names();return g1.apply(this,arguments).then(function(c){
        return c&&n[c.name]===1?c:null;});}});}
  if(window.CookieStore&&CookieStore.prototype.set){
    Object.defineProperty(CookieStore.prototype,'set',{configurable:false,writable:false,
      value:function(a,b){var o=(a&&typeof a==='object')?a:{name:String(a),value:String(b)};
        var t=String(o.name)+'='+String(o.value);
        if(o.domain)t+='; domain='+o.domain;if(o.path)t+='; path='+o.path;
        if(o.expires!=null)t+='; expires='+new Date(o.expires).toUTCString();
        if(o.sameSite)t+='; samesite='+o.sameSite;
        if(location.protocol==='https:')t+='; secure';
        post(t);return Promise.resolve();}});}
})();)JS";

// The path of the cookie view: unguessable, so that no server path is ever taken for it.
const std::string& CookieViewPath() {
  static const std::string path = UnguessablePath("cookies");
  return path;
}

std::string CookieScript() {
  std::string script = kCookieScript;
  script.replace(script.find("VIEW"), 4, CookieViewPath());
  return script;
}

}  // namespace

std::shared_ptr<CookiePolicy> CookiePolicy::Attach(const std::shared_ptr<TargetSession>& session,
                                                   CefRefPtr<CefCookieHandler> cookies) {
  if (!cookies) return nullptr;
  std::shared_ptr<CookiePolicy> policy(new CookiePolicy(session, std::move(cookies)));
  EventTable& events = session->events();
  events.OnConnectionThread("Runtime.executionContextCreated", policy, &CookiePolicy::OnContextCreated);
  events.OnConnectionThread("Runtime.executionContextDestroyed", policy, &CookiePolicy::OnContextDestroyed);
  events.OnConnectionThread("Runtime.bindingCalled", policy, &CookiePolicy::OnBindingCalled);
  session->Send("Runtime.addBinding", JsonObject().Str("name", kCookieBinding).Done());
  if (session->has_frames()) {
    session->Send("Page.addScriptToEvaluateOnNewDocument",
                  JsonObject().Str("source", CookieScript()).Bool("runImmediately", true).Done());
  }
  return policy;
}

std::optional<std::string> CookiePolicy::View(const std::string& url) {
  CefURLParts parts;
  if (!CefParseURL(CefString(url), parts) || parts.path.ToString() != CookieViewPath()) {
    return std::nullopt;
  }
  CefRefPtr<CefCookieHandler> cookies = Handler();
  // The document names its address; only one in the request's own origin is answered for.
  std::string document;
  const std::string query = parts.query.ToString();
  if (query.rfind("u=", 0) == 0) document = query.substr(2);
  CefURLParts document_parts;
  std::vector<std::pair<std::string, std::string>> kept;
  if (cookies && CefParseURL(CefString(document), document_parts) &&
      document_parts.origin.ToString() == parts.origin.ToString()) {
    for (const CookieRecord& cookie :
         ReadCookies("Network.getCookies", JsonObject().Raw("urls", "[" + JsonQuote(document) + "]").Done())) {
      if (cookie.httponly) continue;
      if (cookies->CanGetCookie(document, cookie.ToCef())) kept.emplace_back(cookie.name, cookie.value);
    }
  }
  return FormatCookieHeader(kept);
}

void CookiePolicy::Detach() {
  std::lock_guard lock(mutex_);
  cookies_ = nullptr;
}

CefRefPtr<CefCookieHandler> CookiePolicy::Handler() {
  std::lock_guard lock(mutex_);
  return cookies_;
}

bool CookiePolicy::OnContextCreated(const MessagePtr& message) {
  const rapidjson::Value* context = JsonObj(message->Params(), "context");
  std::lock_guard lock(mutex_);
  context_origins_[static_cast<int>(JsonNum(context, "id"))] = std::string(JsonStr(context, "origin"));
  return false;
}

bool CookiePolicy::OnContextDestroyed(const MessagePtr& message) {
  std::lock_guard lock(mutex_);
  context_origins_.erase(static_cast<int>(JsonNum(message->Params(), "executionContextId")));
  return false;
}

bool CookiePolicy::OnBindingCalled(const MessagePtr& message) {
  if (JsonStr(message->Params(), "name") != kCookieBinding) return false;
  session_->Post(TID_IO, [self = shared_from_this(), message] { self->OnCookieWrite(message); });
  return true;
}

std::string CookiePolicy::AllowedHeader(const std::string& url, const std::string& header) {
  CefRefPtr<CefCookieHandler> cookies = Handler();
  if (!cookies) return header;
  // The full records (domain, path, flags) of what the engine would send.
  const std::vector<CookieRecord> jar =
      ReadCookies("Network.getCookies", JsonObject().Raw("urls", "[" + JsonQuote(url) + "]").Done());
  CefURLParts parts;
  CefParseURL(CefString(url), parts);
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [name, value] : ParseCookieHeader(header)) {
    CookieRecord record;
    record.name = name, record.value = value, record.domain = parts.host.ToString(), record.path = "/";
    for (const CookieRecord& known : jar) {
      if (known.name == name && known.value == value) {
        record = known;
        break;
      }
    }
    if (cookies->CanGetCookie(url, record.ToCef())) kept.emplace_back(name, value);
  }
  return FormatCookieHeader(kept);
}

bool CookiePolicy::MayStore(const std::string& url, const std::string& set_cookie) {
  CefRefPtr<CefCookieHandler> cookies = Handler();
  if (!cookies) return true;
  auto cookie = ParseSetCookie(set_cookie, url, static_cast<double>(kova::GetWallClockTime()) / 1e7);
  return cookie && cookies->CanSetCookie(url, cookie->ToCef());
}

bool CookiePolicy::ChangesNothing(const std::string& url) {
  CefRefPtr<CefCookieHandler> cookies = Handler();
  if (!cookies) return true;
  CefURLParts parts;
  if (!CefParseURL(CefString(url), parts)) return false;
  CookieRecord probe;
  probe.name = "probe", probe.value = "1", probe.domain = parts.host.ToString(), probe.path = "/";
  probe.secure = true;
  if (!cookies->CanGetCookie(url, probe.ToCef()) || !cookies->CanSetCookie(url, probe.ToCef())) return false;
  CookieRecord lasting = probe;
  lasting.session = false;
  lasting.expires = static_cast<double>(kova::GetWallClockTime()) / 1e7 + 86400;
  if (!cookies->CanSetCookie(url, lasting.ToCef())) return false;
  CommandResult result = session_->Call(
      "Network.getCookies", JsonObject().Raw("urls", "[" + JsonQuote(url) + "]").Done(), kCommandTimeoutMs);
  const rapidjson::Value* list = JsonArr(result.Result(), "cookies");
  if (!list) return false;  // the jar could not be read: it might hold a refused cookie
  for (const auto& item : list->GetArray()) {
    auto cookie = CookieFromDevTools(item);
    if (!cookie || !cookies->CanGetCookie(url, cookie->ToCef())) return false;
  }
  return true;
}

void CookiePolicy::RemoveRefused(const std::string& url, const CefRequest::HeaderMap& response_headers) {
  CefRefPtr<CefCookieHandler> cookies = Handler();
  if (!cookies) return;
  const double now = static_cast<double>(kova::GetWallClockTime()) / 1e7;
  for (const auto& [name, value] : response_headers) {
    if (!HeaderNameEquals(name.ToString(), "Set-Cookie")) continue;
    auto cookie = ParseSetCookie(value.ToString(), url, now);
    if (!cookie || cookies->CanSetCookie(url, cookie->ToCef())) continue;
    // The engine stored it already: remove it at once.
    JsonObject remove;
    remove.Str("name", cookie->name).Str("path", cookie->path);
    if (!cookie->domain.empty() && cookie->domain.front() == '.') {
      remove.Str("domain", cookie->domain);
    } else {
      remove.Str("url", url);
    }
    // With several instances the jar reads this store next: the removal is done by then.
    if (CookieJar::Get().shared()) {
      session_->Call("Network.deleteCookies", remove.Done(), kCommandTimeoutMs);
    } else {
      session_->Send("Network.deleteCookies", remove.Done());
    }
  }
}

std::vector<CookieRecord> CookiePolicy::Jar() { return ReadCookies("Network.getAllCookies", ""); }

std::vector<CookieRecord> CookiePolicy::ReadCookies(std::string_view method, std::string_view params) {
  std::vector<CookieRecord> jar;
  CommandResult result = session_->Call(method, params, kCommandTimeoutMs);
  if (const rapidjson::Value* list = JsonArr(result.Result(), "cookies")) {
    for (const auto& item : list->GetArray()) {
      if (auto cookie = CookieFromDevTools(item)) jar.push_back(*cookie);
    }
  }
  return jar;
}

void CookiePolicy::RemoveRefusedSince(const std::string& url, const std::vector<CookieRecord>& before) {
  CefRefPtr<CefCookieHandler> cookies = Handler();
  if (!cookies) return;
  auto same = [](const CookieRecord& a, const CookieRecord& b) {
    return a.name == b.name && a.value == b.value && a.domain == b.domain && a.path == b.path &&
           a.secure == b.secure && a.httponly == b.httponly && a.session == b.session &&
           a.expires == b.expires && a.same_site == b.same_site;
  };
  for (const CookieRecord& cookie : Jar()) {
    bool known = false;
    for (const CookieRecord& old : before) known = known || same(old, cookie);
    if (known || cookies->CanSetCookie(url, cookie.ToCef())) continue;
    JsonObject remove;
    remove.Str("name", cookie.name).Str("path", cookie.path).Str("domain", cookie.domain);
    session_->Send("Network.deleteCookies", remove.Done());
  }
}

void CookiePolicy::OnCookieWrite(const MessagePtr& message) {
  const rapidjson::Value* params = message->Params();
  const int context = static_cast<int>(JsonNum(params, "executionContextId"));
  std::string origin;
  {
    std::lock_guard lock(mutex_);
    auto it = context_origins_.find(context);
    if (it == context_origins_.end()) return;
    origin = it->second;
  }
  CefRefPtr<CefCookieHandler> cookies = Handler();
  if (!cookies) return;
  std::string payload(JsonStr(params, "payload"));
  rapidjson::Document doc;
  doc.Parse(payload.c_str(), payload.size());
  if (doc.HasParseError() || !doc.IsObject()) return;
  const std::string text(JsonStr(&doc, "c"));
  std::string url(JsonStr(&doc, "l"));
  // The page names its own address, but only the context's origin is trusted: the address is
  // used for the default path only when it lies in that origin.
  CefURLParts origin_parts, url_parts;
  if (!CefParseURL(CefString(origin), origin_parts) || origin_parts.host.empty()) return;
  const std::string origin_text = origin_parts.origin.ToString();
  if (!CefParseURL(CefString(url), url_parts) || url_parts.origin.ToString() != origin_text) {
    url = origin_text;
  }
  auto cookie = ParseSetCookie(text, url, static_cast<double>(kova::GetWallClockTime()) / 1e7);
  // Pages cannot write HttpOnly cookies, nor secure ones from an insecure origin.
  if (!cookie || cookie->httponly) return;
  if (cookie->secure && origin_parts.scheme.ToString() != "https") return;
  if (!cookies->CanSetCookie(url, cookie->ToCef())) return;
  if (!CookieJar::Get().shared()) {
    session_->Send("Network.setCookie", CookieParamJson(*cookie, url));
    return;
  }
  // Stored here, then passed on to the other instances.
  session_->Call("Network.setCookie", CookieParamJson(*cookie, url), kCommandTimeoutMs);
  if (auto connection = session_->connection()) CookieJar::Get().Changed(connection);
}

}  // namespace kova::engine
