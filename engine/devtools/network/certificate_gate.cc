#include "engine/devtools/network/certificate_gate.h"

#include <cstdlib>

#include "base/clock.h"
#include "engine/cef_url.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/network/network_hooks.h"
#include "engine/devtools/json/base64.h"

namespace kova::engine {
namespace {

constexpr int kProbeTimeoutMs = 5000;
constexpr uint64_t kConfirmIntervalNs = 1000000000;

std::mutex g_rules_mutex;
HostRules g_rules;  // guarded by g_rules_mutex

// "host:port" of an https or wss URL (the default port is 443 for both).
std::string OriginKey(const CefURLParts& parts, int* port) {
  *port = parts.port.empty() ? 443 : std::atoi(parts.port.ToString().c_str());
  return parts.host.ToString() + ":" + std::to_string(*port);
}

// The certificate probes of every browser share one thread (started and joined with the engine).
CertificateProbeWorker& Probes() {
  static CertificateProbeWorker worker;
  return worker;
}

}  // namespace

void SetNetworkHostRules(const std::string& rules) {
  std::lock_guard lock(g_rules_mutex);
  g_rules = HostRules(rules);
}

std::pair<std::string, int> MapNetworkHost(const std::string& host, int port) {
  std::lock_guard lock(g_rules_mutex);
  return g_rules.Map(host, port);
}

void StartCertificateProbes() { Probes().Start(); }
void StopCertificateProbes() { Probes().Stop(); }

struct CertificateGate::Origin {
  bool probed = false;  // record and allowed are valid
  // While the handshake runs: the requests waiting for it, resumed with the verdict.
  std::vector<std::function<void(bool allowed)>> waiting;
  CertificateRecord record;
  bool allowed = true;
  uint64_t confirmed_ns = 0;  // when the engine's own certificate last matched record
  bool confirming = false;    // a comparison is under way
};

std::shared_ptr<CertificateGate> CertificateGate::Attach(std::shared_ptr<TargetSession> session,
                                                         CefRefPtr<CefBrowser> browser,
                                                         CefRefPtr<CefRequestHandler> requests) {
  if (!requests) return nullptr;
  return std::shared_ptr<CertificateGate>(
      new CertificateGate(std::move(session), std::move(browser), std::move(requests)));
}

void CertificateGate::Detach() {
  {
    std::lock_guard lock(mutex_);
    browser_ = nullptr;
    requests_ = nullptr;
  }
  // The requests still waiting for a handshake hold their browser, and the browser holds this
  // gate: they go now, on TID_IO where the origins live, so a handshake that never ends (or is
  // abandoned at shutdown) keeps nothing alive. Without TID_IO nothing else touches them.
  auto drop = [self = shared_from_this()] {
    std::map<std::string, std::shared_ptr<Origin>> origins = std::move(self->origins_);
    self->origins_.clear();
  };
  if (!session_->Post(TID_IO, drop)) drop();
}

bool CertificateGate::Handler(CefRefPtr<CefBrowser>* browser, CefRefPtr<CefRequestHandler>* requests) {
  std::lock_guard lock(mutex_);
  *browser = browser_;
  *requests = requests_;
  return browser_ && requests_;
}

CertificateGate::Answer CertificateGate::Check(const std::string& url, std::function<void(bool)> resume) {
  CefURLParts parts;
  if (!CefParseURL(CefString(url), parts)) return Answer::kAllowed;
  const std::string scheme = parts.scheme.ToString();
  if (scheme != "https" && scheme != "wss") return Answer::kAllowed;
  int port = 443;
  const std::string key = OriginKey(parts, &port);
  std::shared_ptr<Origin>& slot = origins_[key];
  if (!slot) slot = std::make_shared<Origin>();
  std::shared_ptr<Origin> origin = slot;
  if (origin->probed) {
    // The handler's exceptions may have changed since the last request: the origin's certificate
    // is judged again (the handshake is not repeated).
    CefRefPtr<CefBrowser> browser;
    CefRefPtr<CefRequestHandler> requests;
    if (!Handler(&browser, &requests)) return Answer::kRefused;
    origin->allowed = requests->OnVerifyCertificate(browser.get(), new SSLInfoImpl(origin->record));
    return origin->allowed ? Answer::kAllowed : Answer::kRefused;
  }
  origin->waiting.push_back(std::move(resume));
  if (origin->waiting.size() > 1) return Answer::kLater;  // a handshake is under way

  // The handshake runs on the probe thread so that TID_IO (every browser's requests and cookie
  // work) never waits for a slow server; the answer comes back as a TID_IO task.
  const std::pair<std::string, int> target = MapNetworkHost(parts.host.ToString(), port);
  std::string sni = parts.host.ToString();
  if (!sni.empty() && sni.front() == '[') sni.clear();  // no SNI for address literals
  std::weak_ptr<CertificateGate> weak = weak_from_this();
  CertificateProbeWorker::Job job;
  job.address = target.first;
  job.port = target.second;
  job.server_name = sni;
  job.timeout_ms = kProbeTimeoutMs;
  job.done = [weak, session = session_, key](std::optional<CertificateRecord> record) {
    session->Post(TID_IO, [weak, key, record = std::move(record)] {
      if (auto self = weak.lock()) self->FinishProbe(key, record);
    });
  };
  if (!Probes().Post(std::move(job))) {
    // Too many origins await their handshake (or the engine is shutting down): the request is
    // refused rather than let through unjudged. Nothing is cached; a later request asks again.
    origins_.erase(key);
    return Answer::kRefused;
  }
  return Answer::kLater;
}

void CertificateGate::FinishProbe(const std::string& key, const std::optional<CertificateRecord>& record) {
  auto found = origins_.find(key);
  if (found == origins_.end()) return;
  std::shared_ptr<Origin> origin = found->second;
  std::vector<std::function<void(bool)>> waiting = std::move(origin->waiting);
  origin->waiting.clear();
  CefRefPtr<CefBrowser> browser;
  CefRefPtr<CefRequestHandler> requests;
  const bool attached = Handler(&browser, &requests);
  if (!record || !attached) {
    // A certificate the layer could not see (the server refused or ignored its handshake) is
    // never left to the engine unjudged: it is judged as a certificate without names, which
    // only an allow-all handler lets pass. Nothing is cached: the next request probes again.
    const bool allowed =
        attached && requests->OnVerifyCertificate(browser.get(), new SSLInfoImpl(CertificateRecord{}));
    origins_.erase(found);
    for (auto& resume : waiting) resume(allowed);
    return;
  }
  origin->record = *record;
  origin->allowed = requests->OnVerifyCertificate(browser.get(), new SSLInfoImpl(*record));
  origin->probed = true;
  for (auto& resume : waiting) resume(origin->allowed);
}

CefRefPtr<CefSSLInfo> CertificateGate::InfoFor(const std::string& url) {
  CefURLParts parts;
  if (!CefParseURL(CefString(url), parts)) return nullptr;
  int port = 443;
  auto found = origins_.find(OriginKey(parts, &port));
  if (found != origins_.end() && found->second->probed) return new SSLInfoImpl(found->second->record);
  const std::pair<std::string, int> target = MapNetworkHost(parts.host.ToString(), port);
  if (auto record = ProbeCertificate(target.first, target.second, parts.host.ToString(), kProbeTimeoutMs)) {
    return new SSLInfoImpl(*record);
  }
  return nullptr;
}

// The gate judged the certificate the layer's own handshake saw; the engine's connection may
// have met another one (a server that answers differently, a certificate replaced since). So
// the engine's certificate of an origin is compared with the judged one, by its DER bytes: on
// the first response after the gate, then at most once a second (at once when the response's
// names or validity differ). Another certificate goes through OnVerifyCertificate, and a refusal
// blocks the origin's later requests (the response at hand has arrived already).
void CertificateGate::Confirm(const std::string& url, const rapidjson::Value& security) {
  CefURLParts parts;
  if (!CefParseURL(CefString(url), parts)) return;
  int port = 443;
  const std::string key = OriginKey(parts, &port);
  auto found = origins_.find(key);
  if (found == origins_.end() || !found->second->probed || found->second->confirming) return;
  std::shared_ptr<Origin> origin = found->second;
  const CertificateRecord& judged = origin->record;
  const bool same_names = JsonStr(&security, "subjectName") == judged.subject.common_name &&
                          JsonStr(&security, "issuer") == judged.issuer.common_name &&
                          static_cast<int64_t>(JsonNum(&security, "validFrom")) ==
                              static_cast<int64_t>(judged.valid_start) &&
                          static_cast<int64_t>(JsonNum(&security, "validTo")) ==
                              static_cast<int64_t>(judged.valid_expiry);
  const uint64_t now = kova::GetMonotonicTimeNs();
  if (same_names && origin->confirmed_ns != 0 && now - origin->confirmed_ns < kConfirmIntervalNs) return;
  origin->confirming = true;
  auto self = shared_from_this();
  session_->Send("Network.getCertificate", JsonObject().Str("origin", parts.origin.ToString()).Done(),
                 [self, origin](const CommandResult& result) {
                   std::vector<uint8_t> der;
                   const rapidjson::Value* names = JsonArr(result.Result(), "tableNames");
                   if (result.ok && names && names->Size() > 0 && (*names)[0].IsString()) {
                     DecodeBase64(std::string_view((*names)[0].GetString(), (*names)[0].GetStringLength()), &der);
                   }
                   self->session_->Post(TID_IO, [self, origin, der = std::move(der)] {
                     origin->confirming = false;
                     if (der.empty()) return;
                     const std::string bytes(der.begin(), der.end());
                     origin->confirmed_ns = kova::GetMonotonicTimeNs();
                     if (bytes == origin->record.der) return;
                     std::optional<CertificateRecord> seen = ParseCertificate(bytes);
                     CefRefPtr<CefBrowser> browser;
                     CefRefPtr<CefRequestHandler> requests;
                     if (!seen || !self->Handler(&browser, &requests)) return;
                     origin->record = *seen;
                     origin->allowed = requests->OnVerifyCertificate(browser.get(), new SSLInfoImpl(*seen));
                   });
                 });
}

}  // namespace kova::engine
