#include "engine/devtools/network/network_interceptor.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <cctype>
#include <random>

#include "base/clock.h"
#include "engine/cef_logging.h"
#include "engine/cef_url.h"
#include "engine/devtools/json/base64.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/network/certificate_gate.h"
#include "engine/devtools/network/cookie_jar.h"
#include "engine/devtools/network/cookie_policy.h"
#include "engine/devtools/net/net_error.h"
#include "engine/devtools/network/network_hooks.h"
#include "engine/devtools/network/network_cookies.h"
#include "engine/devtools/network/network_tls.h"
#include "engine/devtools/network/websocket_relay.h"

namespace kova::engine {
namespace {

// A resource handler's body above this fails the request (it travels base64 in one message).
constexpr size_t kMaxHandlerBody = 64u << 20;
// Bookkeeping of requests whose end the engine never reported is bounded.
constexpr size_t kMaxTrackedRequests = 4096;
// A request the layer has not answered within this time is failed: no handler, probe or lost
// answer can keep a load waiting for good.
std::atomic<int64_t> g_paused_limit_ms{30000};

std::atomic<uint64_t> g_next_request_id{1};

// A decision that comes once, now or later, from any thread. Armed once the callee returned
// and said it will answer later; an armed callback dropped without an answer answers false.
class OnceCallback : public CefCallback, public CefRequestCallback {
 public:
  explicit OnceCallback(std::function<void(bool)> done) : done_(std::move(done)) {}
  ~OnceCallback() override {
    if (armed_ && !answered_ && done_) done_(false);
  }
  void Continue() override { Answer(true); }
  void Continue(bool allow) override { Answer(allow); }
  void Cancel() override { Answer(false); }
  // The callee will answer (or already did inside the call).
  void Arm() {
    std::function<void(bool)> done;
    bool value = false;
    {
      std::lock_guard lock(mutex_);
      armed_ = true;
      if (!answered_) return;
      done = std::move(done_);
      value = result_;
    }
    if (done) done(value);
  }
  // The decision was taken synchronously: later calls are ignored.
  void Discard() {
    std::lock_guard lock(mutex_);
    answered_ = true;
    done_ = nullptr;
  }

 private:
  void Answer(bool value) {
    std::function<void(bool)> done;
    {
      std::lock_guard lock(mutex_);
      if (answered_) return;
      answered_ = true;
      result_ = value;
      if (!armed_) return;
      done = std::move(done_);
    }
    if (done) done(value);
  }
  std::mutex mutex_;
  bool armed_ = false, answered_ = false, result_ = false;  // guarded by mutex_
  std::function<void(bool)> done_;                          // guarded by mutex_
  IMPLEMENT_REFCOUNTING(OnceCallback);
};

cef_resource_type_t ResourceType(std::string_view type, bool main_frame) {
  if (type == "Document") return main_frame ? RT_MAIN_FRAME : RT_SUB_FRAME;
  if (type == "Stylesheet") return RT_STYLESHEET;
  if (type == "Script") return RT_SCRIPT;
  if (type == "Image") return RT_IMAGE;
  if (type == "Font") return RT_FONT_RESOURCE;
  if (type == "Media") return RT_MEDIA;
  if (type == "XHR" || type == "Fetch") return RT_XHR;
  if (type == "Ping") return RT_PING;
  return RT_SUB_RESOURCE;
}

CefRequest::HeaderMap HeadersFromJson(const rapidjson::Value* headers) {
  CefRequest::HeaderMap map;
  if (!headers || !headers->IsObject()) return map;
  for (const auto& member : headers->GetObject()) {
    if (!member.value.IsString()) continue;
    // The protocol joins repeated headers with '\n'.
    std::string_view value(member.value.GetString(), member.value.GetStringLength());
    for (;;) {
      size_t line = value.find('\n');
      map.emplace(CefString(std::string(member.name.GetString(), member.name.GetStringLength())),
                  CefString(std::string(value.substr(0, line))));
      if (line == std::string_view::npos) break;
      value.remove_prefix(line + 1);
    }
  }
  return map;
}

std::string HeaderArrayJson(const std::vector<std::pair<std::string, std::string>>& headers) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartArray();
  for (const auto& [name, value] : headers) {
    writer.StartObject();
    writer.Key("name");
    writer.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    writer.Key("value");
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    writer.EndObject();
  }
  writer.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Header values with a NUL or a line break would split into other headers: never sent.
bool SafeHeader(const std::string& name, const std::string& value) {
  if (name.empty() || name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Documents of data:, blob: and filesystem: addresses come from no network request, so the
// request stage never pauses their navigation (the engine only reports it, and a page may start
// one at any time). This script runs first in every new document; in such a document it asks the
// layer, with a synchronous request the layer answers itself (path CHECK), whether the
// navigation check lets the document be; unless the answer is yes, the document stops parsing
// and is emptied before any script of its own runs. Documents of an opaque origin ask on a
// host no network has.
constexpr char kLocalDocumentScript[] = R"JS((function(){
  var p=location.protocol;if(p!=='data:'&&p!=='blob:'&&p!=='filesystem:')return;
  var o=location.origin&&location.origin!=='null'?location.origin:'https://local-document.invalid';
  var go=false;try{var x=new XMLHttpRequest();x.open('GET',o+'CHECK?u='+encodeURIComponent(location.href),false);
    x.send();go=x.status===200&&x.responseText==='go';}catch(e){}
  if(!go){try{window.stop();}catch(e){}var r=document.documentElement;if(r)r.remove();}
})();)JS";

// The path of the local document check: unguessable, so that no server path is ever taken for it.
const std::string& LocalDocumentPath() {
  static const std::string path = UnguessablePath("document");
  return path;
}

bool IsLocalDocumentScheme(const std::string& scheme) {
  return scheme == "data" || scheme == "blob" || scheme == "filesystem";
}

std::string DecodeQueryValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// A header the WebSocket handshake itself needs: it goes as the engine made it.
bool IsHandshakeHeader(const std::string& n) {
  return HeaderNameEquals(n, "Host") || HeaderNameEquals(n, "Upgrade") || HeaderNameEquals(n, "Connection") ||
         n.rfind("Sec-WebSocket-", 0) == 0 || n.rfind("sec-websocket-", 0) == 0;
}

}  // namespace

void SetPausedRequestLimitMs(int64_t limit_ms) { g_paused_limit_ms = limit_ms; }

void StartNetworkThreads() { StartCertificateProbes(); }
void StopNetworkThreads() {
  StopCertificateProbes();
  StopWebSocketRelay();
}
std::vector<std::string> NetworkSwitches() { return WebSocketRelaySwitches(); }
bool IsNetworkSwitch(const std::string& name) { return IsWebSocketRelaySwitch(name); }

struct RequestInterceptor::Paused {
  std::string fetch_id, network_id, frame_id, resource_type, redirected_from;
  std::string original_url, original_method;
  CefRequest::HeaderMap original_headers;
  CefRefPtr<RequestImpl> request;
  CefRefPtr<CefBrowser> browser;
  CefRefPtr<CefFrame> frame;
  CefRefPtr<CefRequestHandler> requests;
  CefRefPtr<CefCookieHandler> cookies;
  // Serving from a resource handler.
  CefRefPtr<CefResourceHandler> handler;
  CefRefPtr<ResponseImpl> response;
  std::string body;
  std::string redirect_url;
  bool gate_passed = false;  // the certificate gate let it through (or had nothing to ask)
};

RequestInterceptor::RequestInterceptor(std::shared_ptr<TargetSession> session,
                                       std::shared_ptr<FrameTable> frames, CefRefPtr<CefBrowser> browser,
                                       CefRefPtr<CefRequestHandler> requests,
                                       CefRefPtr<CefCookieHandler> cookies)
    : session_(std::move(session)),
      frames_(std::move(frames)),
      browser_(std::move(browser)),
      requests_(std::move(requests)),
      cookies_(std::move(cookies)),
      compare_jars_(session_->kind() == TargetKind::kSharedWorker) {}

std::shared_ptr<RequestInterceptor> RequestInterceptor::Attach(
    const std::shared_ptr<TargetSession>& session, const std::shared_ptr<FrameTable>& frames) {
  CefRefPtr<CefClient> client = session->client();
  CefRefPtr<CefBrowser> browser = session->browser();
  if (!client || !browser) {
    WatchWebSockets(session, nullptr);
    return nullptr;
  }
  CefRefPtr<CefRequestHandler> requests = client->GetRequestHandler();
  CefRefPtr<CefCookieHandler> cookies = client->GetCookieHandler();
  if (!requests && !cookies) {
    WatchWebSockets(session, nullptr);
    return nullptr;
  }
  std::shared_ptr<RequestInterceptor> interceptor(
      new RequestInterceptor(session, frames, browser, std::move(requests), std::move(cookies)));
  interceptor->Register();
  WatchWebSockets(session, interceptor);
  if (interceptor->requests_ && session->has_frames()) {
    std::string script = kLocalDocumentScript;
    script.replace(script.find("CHECK"), 5, LocalDocumentPath());
    session->Send("Page.addScriptToEvaluateOnNewDocument",
                  JsonObject().Str("source", script).Bool("runImmediately", true).Done());
  }
  interceptor->cookie_policy_ = CookiePolicy::Attach(session, interceptor->cookies_);
  interceptor->certificates_ = CertificateGate::Attach(session, browser, interceptor->requests_);
  interceptor->Enable();
  return interceptor;
}

void RequestInterceptor::Enable() {
  const std::string every_request = JsonObject().Str("urlPattern", "*").Str("requestStage", "Request").Done();
  Send("Fetch.enable", JsonObject().Raw("patterns", "[" + every_request + "]").Done());
  if (requests_) {
    Send("Security.enable", "");
    Send("Security.setOverrideCertificateErrors", JsonObject().Bool("override", true).Done());
  }
}

void RequestInterceptor::Detach() {
  if (cookie_policy_) cookie_policy_->Detach();
  if (certificates_) certificates_->Detach();
  std::lock_guard lock(mutex_);
  browser_ = nullptr;
  requests_ = nullptr;
  cookies_ = nullptr;
}

bool RequestInterceptor::Handlers(CefRefPtr<CefBrowser>* browser,
                                  CefRefPtr<CefRequestHandler>* requests,
                                  CefRefPtr<CefCookieHandler>* cookies) {
  std::lock_guard lock(mutex_);
  *browser = browser_;
  *requests = requests_;
  *cookies = cookies_;
  return browser_ != nullptr;
}

void RequestInterceptor::Send(std::string_view method, std::string params,
                              DevToolsConnection::Callback callback) {
  session_->Send(method, params, std::move(callback));
}

void RequestInterceptor::Fail(const std::string& fetch_id, const char* reason) {
  Answer(fetch_id, "Fetch.failRequest",
         JsonObject().Str("requestId", fetch_id).Str("errorReason", reason).Done());
}

void RequestInterceptor::Answer(const std::string& fetch_id, std::string_view method,
                                std::string params) {
  auto paused = unanswered_.find(fetch_id);
  if (paused == unanswered_.end()) return;
  pause_ends_.erase({paused->second, fetch_id});
  unanswered_.erase(paused);
  if (method == "Fetch.failRequest") {
    Send(method, std::move(params));
    return;
  }
  // Chromium leaves a request paused when it refuses a continue or fulfil (a header it does not
  // take, for one): the request is failed instead.
  std::weak_ptr<RequestInterceptor> weak = weak_from_this();
  const std::string what(method);
  Send(method, std::move(params), [weak, fetch_id, what](const CommandResult& result) {
    if (result.ok) return;
    cef_log(__FILE__, __LINE__, CEF_LOG_WARNING,
            (what + " refused (" + result.error + "): the request is failed").c_str());
    if (auto self = weak.lock()) {
      self->Send("Fetch.failRequest",
                 JsonObject().Str("requestId", fetch_id).Str("errorReason", "Failed").Done());
    }
  });
}

void RequestInterceptor::SweepPaused(int64_t at) {
  if (at != sweep_at_) return;
  sweep_at_ = 0;
  const int64_t now = static_cast<int64_t>(kova::GetMonotonicTimeNs());
  while (!pause_ends_.empty() && pause_ends_.begin()->first <= now) {
    const std::string fetch_id = pause_ends_.begin()->second;  // Fail erases the entry
    cef_log(__FILE__, __LINE__, CEF_LOG_WARNING, "a request stayed paused too long: it is failed");
    Fail(fetch_id, "TimedOut");
  }
  if (!pause_ends_.empty()) SweepPausedAt(pause_ends_.begin()->first);
}

void RequestInterceptor::SweepPausedAt(int64_t at) {
  if (sweep_at_ != 0 && sweep_at_ <= at) return;
  sweep_at_ = at;
  const int64_t now = static_cast<int64_t>(kova::GetMonotonicTimeNs());
  const int64_t delay_ms = std::max<int64_t>(0, (at - now + 999999) / 1000000);
  std::weak_ptr<RequestInterceptor> weak = weak_from_this();
  session_->Post(
      TID_IO,
      [weak, at] {
        if (auto self = weak.lock()) self->SweepPaused(at);
      },
      delay_ms);
}

CefRefPtr<CefFrame> RequestInterceptor::FrameFor(const std::string& frame_id) {
  CefRefPtr<CefBrowser> browser;
  {
    std::lock_guard lock(mutex_);
    browser = browser_;
  }
  if (!browser) return nullptr;
  // A request no frame made (a worker's) is the page's.
  return new FrameImpl(browser, frames_, frame_id.empty() ? frames_->main_frame_id() : frame_id);
}

void RequestInterceptor::Register() {
  EventTable& events = session_->events();
  auto self = shared_from_this();
  events.OnConnectionThread("Fetch.requestPaused", self, &RequestInterceptor::OnRequestPaused);
  events.OnConnectionThread("Network.responseReceived", self, &RequestInterceptor::OnResponseEvent);
  events.OnConnectionThread("Network.loadingFinished", self, &RequestInterceptor::OnLoadingEnd);
  events.OnConnectionThread("Network.loadingFailed", self, &RequestInterceptor::OnLoadingEnd);
  events.OnConnectionThread("Network.responseReceivedExtraInfo", self,
                            &RequestInterceptor::OnResponseExtraInfoEvent);
  events.OnConnectionThread("Security.certificateError", self,
                            &RequestInterceptor::OnCertificateErrorEvent);
}

void RequestInterceptor::PostStep(void (RequestInterceptor::*step)(const MessagePtr&),
                                  const MessagePtr& message) {
  session_->Post(TID_IO, [self = shared_from_this(), message, step] { (self.get()->*step)(message); });
}

bool RequestInterceptor::OnRequestPaused(const MessagePtr& message) {
  auto self = shared_from_this();
  const rapidjson::Value* params = message->Params();
  const rapidjson::Value* request = JsonObj(params, "request");
  auto paused = std::make_shared<Paused>();
  paused->fetch_id = std::string(JsonStr(params, "requestId"));
  paused->network_id = std::string(JsonStr(params, "networkId"));
  paused->frame_id = std::string(JsonStr(params, "frameId"));
  paused->resource_type = std::string(JsonStr(params, "resourceType"));
  paused->redirected_from = std::string(JsonStr(params, "redirectedRequestId"));
  paused->original_url = std::string(JsonStr(request, "url"));
  paused->original_url += JsonStr(request, "urlFragment");
  paused->original_method = std::string(JsonStr(request, "method"));
  paused->original_headers = HeadersFromJson(JsonObj(request, "headers"));
  std::string post_data(JsonStr(request, "postData"));
  const bool main = paused->frame_id.empty() || frames_->IsMain(paused->frame_id);
  paused->request = new RequestImpl();
  paused->request->Fill(paused->original_url, paused->original_method, paused->original_headers,
                        std::move(post_data), ResourceType(paused->resource_type, main), 0);
  session_->Post(TID_IO, [self, paused] { self->Begin(paused); });
  return true;
}

bool RequestInterceptor::OnResponseEvent(const MessagePtr& message) {
  PostStep(&RequestInterceptor::OnResponse, message);
  return false;  // the page events read document statuses from it too
}

bool RequestInterceptor::OnLoadingEnd(const MessagePtr& message) {
  std::string id(JsonStr(message->Params(), "requestId"));
  session_->Post(TID_IO, [self = shared_from_this(), id] {
    if (self->compare_jars_) self->JudgeStoredSince(id);  // a request failed after its response
    self->by_network_id_.erase(id);
    self->frame_by_network_id_.erase(id);
    auto fetch = self->fetch_by_network_id_.find(id);
    if (fetch != self->fetch_by_network_id_.end()) {
      self->by_fetch_id_.erase(fetch->second);
      self->fetch_by_network_id_.erase(fetch);
    }
  });
  return false;
}

bool RequestInterceptor::OnResponseExtraInfoEvent(const MessagePtr& message) {
  PostStep(&RequestInterceptor::OnResponseExtraInfo, message);
  return false;
}

bool RequestInterceptor::OnCertificateErrorEvent(const MessagePtr& message) {
  PostStep(&RequestInterceptor::OnCertificateError, message);
  return true;  // answered here, exactly once
}

// ---- The steps of a paused request (TID_IO) ----------------------------------------------------

void RequestInterceptor::Begin(std::shared_ptr<Paused> paused) {
  const int64_t ends = static_cast<int64_t>(kova::GetMonotonicTimeNs()) +
                      g_paused_limit_ms.load() * 1000000;
  if (unanswered_.emplace(paused->fetch_id, ends).second) {
    pause_ends_.emplace(ends, paused->fetch_id);
    SweepPausedAt(ends);
  }
  if (!Handlers(&paused->browser, &paused->requests, &paused->cookies)) {
    Fail(paused->fetch_id, "Aborted");
    return;
  }
  paused->frame = FrameFor(paused->frame_id);
  // A redirect's response may have stored cookies too.
  if (compare_jars_) JudgeStoredSince(paused->network_id);
  if (paused->requests && ServeLocalDocumentCheck(paused)) return;
  if (paused->cookies && ServeCookieView(paused)) return;
  // A document's request carries what any instance stored until now (with one instance
  // there is nothing to do).
  if (paused->resource_type == "Document") CookieJar::Get().Refresh();
  const bool is_redirect = !paused->redirected_from.empty();
  uint64_t id = 0;
  if (is_redirect) {
    auto previous = by_fetch_id_.find(paused->redirected_from);
    if (previous != by_fetch_id_.end()) {
      CefRefPtr<RequestImpl> before = previous->second;
      by_fetch_id_.erase(previous);
      id = before->GetIdentifier();
      if (paused->requests) {
        CefString new_url(paused->original_url);
        paused->requests->OnResourceRedirect(paused->browser.get(), paused->frame, before.get(), new_url);
      }
    }
  }
  if (id == 0) id = g_next_request_id.fetch_add(1);
  paused->request->Fill(paused->original_url, paused->original_method, paused->original_headers,
                        paused->request->GetPostData(), paused->request->GetResourceType(), id);
  paused->request->set_read_only(true);
  if (by_fetch_id_.size() > kMaxTrackedRequests) by_fetch_id_.clear();
  if (by_network_id_.size() > kMaxTrackedRequests) {
    by_network_id_.clear(), frame_by_network_id_.clear(), fetch_by_network_id_.clear();
  }
  by_fetch_id_[paused->fetch_id] = paused->request;
  fetch_by_network_id_[paused->network_id] = paused->fetch_id;
  by_network_id_[paused->network_id] = paused->request;
  frame_by_network_id_[paused->network_id] = paused->frame_id;
  // Kept past the request's end: its stored cookies may be reported after it finished.
  if (url_by_network_id_.size() > kMaxTrackedRequests) url_by_network_id_.clear();
  url_by_network_id_[paused->network_id] = paused->original_url;

  if (paused->resource_type != "Document" || !paused->requests) {
    AfterBrowse(paused);
    return;
  }
  auto self = shared_from_this();
  const bool posted = session_->Post(TID_UI, [self, paused, is_redirect] {
    const bool cancel = paused->requests->OnBeforeBrowse(paused->browser.get(), paused->frame,
                                                         paused->request.get(), is_redirect);
    self->session_->Post(TID_IO, [self, paused, cancel] {
      if (cancel) {
        self->Fail(paused->fetch_id, "BlockedByClient");
      } else {
        self->AfterBrowse(paused);
      }
    });
  });
  if (!posted) Fail(paused->fetch_id, "Aborted");
}

void RequestInterceptor::AfterBrowse(std::shared_ptr<Paused> paused) {
  if (!paused->requests) {
    ContinueToNetwork(paused);
    return;
  }
  // A writable copy: what the handler leaves in it is what goes on.
  CefRefPtr<RequestImpl> writable = new RequestImpl();
  writable->Fill(paused->request->url(), paused->request->method(), paused->request->headers(),
                 paused->request->GetPostData(), paused->request->GetResourceType(),
                 paused->request->GetIdentifier());
  paused->request = writable;
  auto self = shared_from_this();
  CefRefPtr<OnceCallback> callback = new OnceCallback([self, paused](bool allow) {
    self->session_->Post(TID_IO, [self, paused, allow] {
      if (allow) {
        self->AfterResourceLoad(paused);
      } else {
        self->Fail(paused->fetch_id, "BlockedByClient");
      }
    });
  });
  const cef_return_value_t answer = paused->requests->OnBeforeResourceLoad(
      paused->browser.get(), paused->frame, writable.get(), callback.get());
  if (answer == RV_CONTINUE_ASYNC) {
    callback->Arm();
    return;
  }
  callback->Discard();
  if (answer == RV_CANCEL) {
    Fail(paused->fetch_id, "BlockedByClient");
  } else {
    AfterResourceLoad(paused);
  }
}

void RequestInterceptor::AfterResourceLoad(std::shared_ptr<Paused> paused) {
  paused->request->set_read_only(true);
  CefRefPtr<CefResourceHandler> handler =
      paused->requests->GetResourceHandler(paused->browser.get(), paused->frame, paused->request.get());
  if (handler) {
    ServeFromHandler(paused, handler);
  } else {
    ContinueToNetwork(paused);
  }
}

bool RequestInterceptor::ServeCookieView(const std::shared_ptr<Paused>& paused) {
  std::optional<std::string> visible =
      cookie_policy_ ? cookie_policy_->View(paused->original_url) : std::nullopt;
  if (!visible) return false;
  JsonObject params;
  params.Str("requestId", paused->fetch_id).Int("responseCode", 200);
  params.Raw("responseHeaders",
             HeaderArrayJson({{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}}));
  params.Str("body", EncodeBase64(*visible));
  Answer(paused->fetch_id, "Fetch.fulfillRequest", params.Done());
  return true;
}

bool RequestInterceptor::ServeLocalDocumentCheck(const std::shared_ptr<Paused>& paused) {
  CefURLParts parts;
  if (!CefParseURL(CefString(paused->original_url), parts) || parts.path.ToString() != LocalDocumentPath()) {
    return false;
  }
  const std::string query = parts.query.ToString();
  const std::string document = query.rfind("u=", 0) == 0 ? DecodeQueryValue(query.substr(2)) : std::string();
  auto self = shared_from_this();
  auto answer = [self, paused](bool go) {
    JsonObject params;
    params.Str("requestId", paused->fetch_id).Int("responseCode", 200);
    params.Raw("responseHeaders", HeaderArrayJson({{"Content-Type", "text/plain; charset=utf-8"},
                                                   {"Cache-Control", "no-store"},
                                                   {"Access-Control-Allow-Origin", "*"}}));
    params.Str("body", EncodeBase64(go ? "go" : "no"));
    self->Answer(paused->fetch_id, "Fetch.fulfillRequest", params.Done());
  };
  const size_t colon = document.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : document.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!IsLocalDocumentScheme(scheme)) {
    answer(false);
    return true;
  }
  // The document's frame is the frame of the request that asks.
  const bool main = paused->frame_id.empty() || frames_->IsMain(paused->frame_id);
  CefRefPtr<CefFrame> frame = FrameFor(paused->frame_id);
  CefRefPtr<RequestImpl> request = new RequestImpl();
  request->Fill(document, "GET", {}, std::string(), main ? RT_MAIN_FRAME : RT_SUB_FRAME,
                g_next_request_id.fetch_add(1));
  request->set_read_only(true);
  CefRefPtr<CefClient> client = session_->client();
  const bool posted = session_->Post(TID_UI, [self, paused, frame, request, client, document, answer] {
    const bool cancel = !frame || paused->requests->OnBeforeBrowse(paused->browser.get(), frame, request.get(), false);
    if (cancel && frame && client) {
      // Reported like a navigation the request stage refused.
      if (auto load = client->GetLoadHandler()) {
        load->OnLoadError(paused->browser, frame, ERR_BLOCKED_BY_CLIENT, "net::ERR_BLOCKED_BY_CLIENT", document);
      }
    }
    self->session_->Post(TID_IO, [answer, cancel] { answer(!cancel); });
  });
  if (!posted) answer(false);
  return true;
}

void RequestInterceptor::ContinueToNetwork(std::shared_ptr<Paused> paused) {
  const RequestImpl& request = *paused->request;
  // Only requests that really go to the network meet the certificate gate (a page a resource
  // handler serves has no server to ask), with the URL as the handler left it.
  if (paused->requests && certificates_ && !paused->gate_passed) {
    auto self = shared_from_this();
    const CertificateGate::Answer answer = certificates_->Check(request.url(), [self, paused](bool allowed) {
      if (!allowed) {
        self->Fail(paused->fetch_id, "BlockedByClient");
        return;
      }
      paused->gate_passed = true;
      self->ContinueToNetwork(paused);
    });
    if (answer == CertificateGate::Answer::kLater) return;
    if (answer == CertificateGate::Answer::kRefused) {
      Fail(paused->fetch_id, "BlockedByClient");
      return;
    }
    paused->gate_passed = true;
  }
  JsonObject params;
  params.Str("requestId", paused->fetch_id);
  if (request.url() != paused->original_url) params.Str("url", request.url());
  if (request.method() != paused->original_method) params.Str("method", request.method());

  bool headers_changed = request.headers() != paused->original_headers;
  std::vector<std::pair<std::string, std::string>> headers;
  bool had_cookie = false, has_cookie = false, had_referer = false, has_referer = false;
  for (const auto& [name, value] : paused->original_headers) {
    const std::string n = name.ToString();
    if (HeaderNameEquals(n, "Cookie")) had_cookie = true;
    if (HeaderNameEquals(n, "Referer")) had_referer = true;
  }
  for (const auto& [name, value] : request.headers()) {
    std::string n = name.ToString(), v = value.ToString();
    if (!SafeHeader(n, v)) {
      headers_changed = true;
      continue;
    }
    if (HeaderNameEquals(n, "Cookie")) {
      has_cookie = true;
      if (paused->cookies && cookie_policy_) {
        std::string allowed = cookie_policy_->AllowedHeader(request.url(), v);
        if (allowed != v) headers_changed = true;
        v = allowed;
      }
    }
    if (HeaderNameEquals(n, "Referer")) has_referer = true;
    headers.emplace_back(std::move(n), std::move(v));
  }
  // Without a Cookie or Referer header in the override the engine would add the jar's cookies
  // or the referrer again: a removed one stays removed only as an empty one (the engine then
  // sends no referrer, and an empty Cookie header).
  if (had_cookie && !has_cookie && headers_changed) headers.emplace_back("Cookie", "");
  if (had_referer && !has_referer && headers_changed) headers.emplace_back("Referer", "");
  if (headers_changed) params.Raw("headers", HeaderArrayJson(headers));
  if (compare_jars_ && paused->cookies && cookie_policy_) {
    if (jar_before_.size() > kMaxTrackedRequests) jar_before_.clear();
    jar_before_[paused->network_id] = {request.url(), cookie_policy_->Jar()};
  }
  Answer(paused->fetch_id, "Fetch.continueRequest", params.Done());
}

void RequestInterceptor::JudgeStoredSince(const std::string& network_id) {
  auto before = jar_before_.find(network_id);
  if (before == jar_before_.end()) return;
  if (cookie_policy_) cookie_policy_->RemoveRefusedSince(before->second.first, before->second.second);
  jar_before_.erase(before);
}

void RequestInterceptor::ServeFromHandler(std::shared_ptr<Paused> paused,
                                          CefRefPtr<CefResourceHandler> handler) {
  paused->handler = handler;
  auto self = shared_from_this();
  CefRefPtr<OnceCallback> callback = new OnceCallback([self, paused](bool go) {
    self->session_->Post(TID_IO, [self, paused, go] {
      if (!go) {
        self->Fail(paused->fetch_id, "Failed");
        return;
      }
      paused->response = new ResponseImpl();
      int64_t length = -1;
      CefString redirect;
      paused->handler->GetResponseHeaders(paused->response.get(), length, redirect);
      paused->response->set_read_only(true);
      paused->redirect_url = redirect.ToString();
      if (!paused->redirect_url.empty()) {
        self->Fulfil(paused);
        return;
      }
      if (length > 0 && static_cast<uint64_t>(length) <= kMaxHandlerBody) {
        paused->body.reserve(static_cast<size_t>(length));
      }
      self->ReadBody(paused);
    });
  });
  if (!handler->ProcessRequest(paused->request.get(), callback.get())) {
    callback->Discard();
    Fail(paused->fetch_id, "Failed");
    return;
  }
  callback->Arm();
}

void RequestInterceptor::ReadBody(std::shared_ptr<Paused> paused) {
  char buffer[16384];
  auto self = shared_from_this();
  for (;;) {
    int read = 0;
    CefRefPtr<OnceCallback> callback = new OnceCallback([self, paused](bool go) {
      self->session_->Post(TID_IO, [self, paused, go] {
        if (go) {
          self->ReadBody(paused);
        } else {
          self->Fail(paused->fetch_id, "Failed");
        }
      });
    });
    const bool more = paused->handler->ReadResponse(buffer, sizeof buffer, read, callback.get());
    if (!more) {
      callback->Discard();
      Fulfil(paused);
      return;
    }
    if (read <= 0) {
      callback->Arm();  // the handler continues later
      return;
    }
    callback->Discard();
    if (static_cast<size_t>(read) > sizeof buffer ||
        paused->body.size() + static_cast<size_t>(read) > kMaxHandlerBody) {
      paused->handler->Cancel();
      Fail(paused->fetch_id, "Failed");
      return;
    }
    paused->body.append(buffer, static_cast<size_t>(read));
  }
}

void RequestInterceptor::Fulfil(std::shared_ptr<Paused> paused) {
  ResponseImpl& response = *paused->response;
  int status = response.GetStatus() > 0 ? response.GetStatus() : 200;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_type = false;
  const std::string url = paused->request->url();
  for (const auto& [name, value] : response.headers()) {
    std::string n = name.ToString(), v = value.ToString();
    if (!SafeHeader(n, v)) continue;
    if (HeaderNameEquals(n, "Content-Type")) has_type = true;
    if (HeaderNameEquals(n, "Set-Cookie")) {
      // Refused cookies of a response we build ourselves are simply left out.
      auto cookie = ParseSetCookie(v, url, static_cast<double>(kova::GetWallClockTime()) / 1e7);
      if (cookie) {
        const CefCookie record = cookie->ToCef();
        if (!paused->handler->CanSetCookie(record)) continue;
        if (paused->cookies && !paused->cookies->CanSetCookie(url, record)) continue;
      }
    }
    headers.emplace_back(std::move(n), std::move(v));
  }
  const std::string mime = response.GetMimeType().ToString();
  if (!has_type && !mime.empty() && SafeHeader("Content-Type", mime)) headers.emplace_back("Content-Type", mime);
  if (!paused->redirect_url.empty()) {
    if (status < 300 || status > 399) status = 302;
    headers.emplace_back("Location", paused->redirect_url);
  }
  JsonObject params;
  params.Str("requestId", paused->fetch_id).Int("responseCode", status);
  const std::string phrase = response.GetStatusText().ToString();
  if (!phrase.empty() && SafeHeader("x", phrase)) params.Str("responsePhrase", phrase);
  params.Raw("responseHeaders", HeaderArrayJson(headers));
  params.Str("body", EncodeBase64(paused->body));
  paused->body.clear();
  paused->body.shrink_to_fit();
  Answer(paused->fetch_id, "Fetch.fulfillRequest", params.Done());
}

// ---- Certificates --------------------------------------------------------------------------------

void RequestInterceptor::OnCertificateError(const MessagePtr& message) {
  const rapidjson::Value* params = message->Params();
  const int64_t event_id = static_cast<int64_t>(JsonNum(params, "eventId"));
  const std::string url(JsonStr(params, "requestURL"));
  // The event names the error without the "net::" prefix of the engine's load errors.
  std::string error_type(JsonStr(params, "errorType"));
  if (error_type.rfind("net::", 0) != 0) error_type.insert(0, "net::");
  const int code = NetErrorFromText(error_type);
  auto self = shared_from_this();
  auto answer = [self, event_id](bool allow) {
    self->Send("Security.handleCertificateError",
               JsonObject().Int("eventId", event_id).Str("action", allow ? "continue" : "cancel").Done());
  };
  CefRefPtr<CefBrowser> browser;
  CefRefPtr<CefRequestHandler> requests;
  CefRefPtr<CefCookieHandler> cookies;
  if (!Handlers(&browser, &requests, &cookies) || !requests) {
    answer(false);
    return;
  }
  // The certificate's names for the handler: from the gate's probe when it ran, else a probe now.
  CefRefPtr<CefSSLInfo> info = certificates_ ? certificates_->InfoFor(url) : nullptr;
  const bool posted = session_->Post(TID_UI, [browser, requests, code, url, info, answer] {
    CefRefPtr<OnceCallback> callback = new OnceCallback(answer);
    const bool later = requests->OnCertificateError(
        browser.get(), static_cast<cef_errorcode_t>(code == 0 ? ERR_CERT_INVALID : code), url, info,
        callback.get());
    if (later) {
      callback->Arm();
    } else {
      callback->Discard();
      answer(false);
    }
  });
  if (!posted) answer(false);
}

// ---- Responses and cookies (TID_IO) --------------------------------------------------------------

void RequestInterceptor::OnResponse(const MessagePtr& message) {
  const rapidjson::Value* params = message->Params();
  const std::string id(JsonStr(params, "requestId"));
  const rapidjson::Value* response = JsonObj(params, "response");
  const std::string url(JsonStr(response, "url"));
  if (certificates_ && JsonObj(response, "securityDetails")) {
    certificates_->Confirm(url, *JsonObj(response, "securityDetails"));
  }
  if (compare_jars_) JudgeStoredSince(id);
  auto known = by_network_id_.find(id);
  if (known == by_network_id_.end()) return;
  CefRefPtr<CefBrowser> browser;
  CefRefPtr<CefRequestHandler> requests;
  CefRefPtr<CefCookieHandler> cookies;
  if (!Handlers(&browser, &requests, &cookies) || !requests) return;
  CefRefPtr<ResponseImpl> record = new ResponseImpl();
  record->SetStatus(static_cast<int>(JsonNum(response, "status")));
  record->SetStatusText(std::string(JsonStr(response, "statusText")));
  record->SetMimeType(std::string(JsonStr(response, "mimeType")));
  record->SetHeaderMap(HeadersFromJson(JsonObj(response, "headers")));
  record->set_read_only(true);
  CefRefPtr<CefRequest> request = known->second.get();
  requests->OnResourceResponse(browser.get(), FrameFor(frame_by_network_id_[id]), request,
                               record.get());
}

void RequestInterceptor::OnResponseExtraInfo(const MessagePtr& message) {
  const rapidjson::Value* params = message->Params();
  const std::string id(JsonStr(params, "requestId"));
  const CefRequest::HeaderMap headers = HeadersFromJson(JsonObj(params, "headers"));
  auto known = url_by_network_id_.find(id);
  if (known != url_by_network_id_.end() && cookie_policy_) {
    // The URL of the request's latest hop as paused: a redirect response's cookies are judged
    // by that hop's URL when the engine reports them before the next hop starts (it does so
    // in order on its pipe as far as we have seen).
    cookie_policy_->RemoveRefused(known->second, headers);
  }
  // What the response stored reaches the other instances before their next request goes.
  for (const auto& [name, value] : headers) {
    if (HeaderNameEquals(name.ToString(), "Set-Cookie")) {
      if (auto connection = session_->connection()) CookieJar::Get().Changed(connection);
      break;
    }
  }
}

// ---- WebSocket handshakes (TID_IO) ----------------------------------------------------------------

// A handshake is judged like a request of the page to its URL; what the relay cannot carry out
// for it (another URL, a body served by a resource handler, a refused certificate) refuses it.
void RequestInterceptor::HandshakeResourceLoad(CefRefPtr<CefBrowser> browser,
                                               CefRefPtr<CefRequestHandler> requests, CefRefPtr<CefFrame> frame,
                                               CefRefPtr<RequestImpl> request, std::function<void(bool)> after_load) {
  auto self = shared_from_this();
  CefRefPtr<OnceCallback> callback = new OnceCallback([self, after_load](bool allow) {
    self->session_->Post(TID_IO, [after_load, allow] { after_load(allow); });
  });
  const cef_return_value_t answer =
      requests->OnBeforeResourceLoad(browser.get(), frame, request.get(), callback.get());
  if (answer == RV_CONTINUE_ASYNC) {
    callback->Arm();
    return;
  }
  callback->Discard();
  after_load(answer != RV_CANCEL);
}

void RequestInterceptor::JudgeHandshake(const std::string& url, CefRequest::HeaderMap headers,
                                        std::function<void(std::optional<CefRequest::HeaderMap>)> done) {
  CefRefPtr<CefBrowser> browser;
  CefRefPtr<CefRequestHandler> requests;
  CefRefPtr<CefCookieHandler> cookies;
  if (!Handlers(&browser, &requests, &cookies)) {
    done(std::nullopt);
    return;
  }
  const CefRequest::HeaderMap original = headers;
  // The headers the handshake needs are the engine's: they go as the engine made them.
  auto finish = [self = shared_from_this(), url, original, done](CefRequest::HeaderMap edited) {
    CefRequest::HeaderMap out;
    for (const auto& [name, value] : edited) {
      const std::string n = name.ToString();
      if (HeaderNameEquals(n, "Cookie")) {
        const std::string allowed =
            self->cookie_policy_ ? self->cookie_policy_->AllowedHeader(url, value.ToString()) : value.ToString();
        if (!allowed.empty()) out.emplace(name, CefString(allowed));
        continue;
      }
      if (IsHandshakeHeader(n)) {
        continue;
      }
      out.emplace(name, value);
    }
    for (const auto& [name, value] : original) {
      const std::string n = name.ToString();
      if (IsHandshakeHeader(n)) {
        out.emplace(name, value);
      }
    }
    done(std::move(out));
  };
  if (!requests) {
    finish(std::move(headers));
    return;
  }
  CefRefPtr<RequestImpl> request = new RequestImpl();
  request->Fill(url, "GET", headers, std::string(), RT_SUB_RESOURCE, g_next_request_id.fetch_add(1));
  CefRefPtr<CefFrame> frame = FrameFor(std::string());
  auto self = shared_from_this();
  auto after_load = [self, browser, requests, frame, request, url, finish, done](bool allow) {
    if (!allow || request->url() != url || request->method() != "GET") {
      done(std::nullopt);
      return;
    }
    request->set_read_only(true);
    if (CefRefPtr<CefResourceHandler> handler = requests->GetResourceHandler(browser.get(), frame, request.get())) {
      done(std::nullopt);
      return;
    }
    const CertificateGate::Answer gate =
        self->certificates_ ? self->certificates_->Check(url, [request, finish, done](bool pass) {
          if (pass) {
            finish(request->headers());
          } else {
            done(std::nullopt);
          }
        })
                            : CertificateGate::Answer::kRefused;
    if (gate == CertificateGate::Answer::kAllowed) finish(request->headers());
    if (gate == CertificateGate::Answer::kRefused) done(std::nullopt);
  };
  self->HandshakeResourceLoad(browser, requests, frame, request, after_load);
}

void RequestInterceptor::JudgeTunnel(const std::string& url, std::function<void(bool)> done) {
  CefRefPtr<CefBrowser> browser;
  CefRefPtr<CefRequestHandler> requests;
  CefRefPtr<CefCookieHandler> cookies;
  if (!Handlers(&browser, &requests, &cookies) || url.rfind("wss://", 0) != 0) {
    done(false);
    return;
  }
  if (cookie_policy_ && !cookie_policy_->ChangesNothing(url)) {
    done(false);
    return;
  }
  // Without a request handler the engine judges the certificate itself, inside the tunnel.
  if (!requests) {
    done(true);
    return;
  }
  // A request like the handshake, with a Referer, so that a rule that would drop it shows.
  CefRequest::HeaderMap headers;
  headers.emplace(CefString("Referer"), CefString("https" + url.substr(3)));
  CefRefPtr<RequestImpl> request = new RequestImpl();
  request->Fill(url, "GET", headers, std::string(), RT_SUB_RESOURCE, g_next_request_id.fetch_add(1));
  CefRefPtr<CefFrame> frame = FrameFor(std::string());
  auto self = shared_from_this();
  auto same = [](const CefRequest::HeaderMap& a, const CefRequest::HeaderMap& b) {
    std::vector<std::pair<std::string, std::string>> x, y;
    for (const auto& [n, v] : a) x.emplace_back(n.ToString(), v.ToString());
    for (const auto& [n, v] : b) y.emplace_back(n.ToString(), v.ToString());
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
  };
  auto after_load = [self, browser, requests, frame, request, url, headers, same, done](bool allow) {
    if (!allow || request->url() != url || request->method() != "GET" || !same(request->headers(), headers)) {
      done(false);
      return;
    }
    request->set_read_only(true);
    if (CefRefPtr<CefResourceHandler> handler = requests->GetResourceHandler(browser.get(), frame, request.get())) {
      done(false);
      return;
    }
    const CertificateGate::Answer gate =
        self->certificates_ ? self->certificates_->Check(url, [done](bool pass) { done(pass); })
                            : CertificateGate::Answer::kRefused;
    if (gate != CertificateGate::Answer::kLater) done(gate == CertificateGate::Answer::kAllowed);
  };
  self->HandshakeResourceLoad(browser, requests, frame, request, after_load);
}

bool RequestInterceptor::MayStoreCookie(const std::string& url, const std::string& set_cookie) {
  return !cookie_policy_ || cookie_policy_->MayStore(url, set_cookie);
}

}  // namespace kova::engine
