// The certificate gate of one target session: before a request to an https or wss origin goes
// to the network, the certificate that origin's server presents is judged by the client's
// request handler (OnVerifyCertificate). The layer reads the certificate itself with its own
// handshake (one per origin, on the shared probe thread), because the engine hands out no
// certificate before its own decision; the certificate the engine's connection later met is
// compared with the judged one.
//
// An origin whose certificate could not be read is judged as a certificate without names (only
// an allow-all handler lets it pass), and a probe that cannot be queued refuses the request:
// nothing goes to the network unjudged. The handler's answer is asked again on every request,
// so a change of its exceptions counts from the next request on (the handshake is not repeated).
//
// Threads: everything on TID_IO except Attach and Detach (UI thread, when the browser closes,
// which drops the handler: later checks refuse).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "engine/cef_request.h"
#include "engine/devtools/network/network_tls.h"
#include "engine/devtools/session/target_session.h"

namespace kova::engine {

// Where a connection to host:port really goes under the engine's host mapping rules (the
// certificate probe and the WebSocket relay follow them like the engine does). Any thread.
std::pair<std::string, int> MapNetworkHost(const std::string& host, int port);

// The probe thread that every session's gate shares: started and joined with the engine.
void StartCertificateProbes();
void StopCertificateProbes();

class CertificateGate : public std::enable_shared_from_this<CertificateGate> {
 public:
  static std::shared_ptr<CertificateGate> Attach(std::shared_ptr<TargetSession> session,
                                                 CefRefPtr<CefBrowser> browser,
                                                 CefRefPtr<CefRequestHandler> requests);
  void Detach();

  // The gate for a request to url: decided now, or later through resume (TID_IO, once) when
  // the origin's handshake is still to be done. URLs other than https and wss pass.
  enum class Answer { kAllowed, kRefused, kLater };
  Answer Check(const std::string& url, std::function<void(bool pass)> resume);
  // A response from url arrived with these security details: the engine's own certificate of
  // the origin is compared with the judged one (see certificate_gate.cc).
  void Confirm(const std::string& url, const rapidjson::Value& security);
  // The certificate of url's origin for a certificate error: the one the gate judged, else the
  // one a handshake reads now (blocking, bounded); null when none could be read.
  CefRefPtr<CefSSLInfo> InfoFor(const std::string& url);

  struct Origin;

 private:
  CertificateGate(std::shared_ptr<TargetSession> session, CefRefPtr<CefBrowser> browser,
                  CefRefPtr<CefRequestHandler> requests)
      : session_(std::move(session)), browser_(std::move(browser)), requests_(std::move(requests)) {}
  bool Handler(CefRefPtr<CefBrowser>* browser, CefRefPtr<CefRequestHandler>* requests);
  void FinishProbe(const std::string& key, const std::optional<CertificateRecord>& record);

  const std::shared_ptr<TargetSession> session_;
  std::mutex mutex_;
  CefRefPtr<CefBrowser> browser_;          // guarded by mutex_; null once detached
  CefRefPtr<CefRequestHandler> requests_;  // guarded by mutex_
  std::map<std::string, std::shared_ptr<Origin>> origins_;  // TID_IO: "host:port" -> certificate
};

}  // namespace kova::engine
