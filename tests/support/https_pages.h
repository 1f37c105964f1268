// Pages a host serves as its own, for the tests and benchmarks of the real browser process:
// HTTPS on loopback under one host name with a test certificate that is its own issuer, and a
// session whose engine resolves every name to 127.0.0.1, accepts that certificate, and whose
// host grants every page every permission and trusts the certificate's issuer.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "proto/browser/browser.pb.h"
#include "tests/browser_session.h"
#include "tests/support/network_test_certs.h"
#include "tests/support/recording_server.h"

namespace kova::browser_test {

inline constexpr char kPagesHost[] = "www.example.org";

// A certificate for kPagesHost, its own issuer.
inline kova::engine::testing_certs::KeyAndCert MakePagesCert() {
  return kova::engine::testing_certs::MakeCert(kPagesHost, {"Kova"}, nullptr, false);
}

// Serves fixed pages (never cached) without recording. Every connection answers one request:
// idle kept-alive connections would hold the server's workers while the engine opens new ones.
class HttpsPageServer : public test_support::RecordingServer {
 public:
  // HTTPS with `tls` (HTTP when null); nothing served or started yet.
  explicit HttpsPageServer(const kova::engine::testing_certs::KeyAndCert* tls)
      : RecordingServer(tls ? tls->cert : nullptr, tls ? tls->key : nullptr) {
    SetRecording(false);
    SetOneRequestPerConnection();
  }
  // Serves `pages` (path to HTML) over HTTPS with `tls` and starts; port() is 0 when it could
  // not listen.
  HttpsPageServer(const kova::engine::testing_certs::KeyAndCert& tls,
                  const std::map<std::string, std::string>& pages)
      : HttpsPageServer(&tls) {
    for (const auto& [path, html] : pages) FreshPage(path, html);
    Start();
  }
  ~HttpsPageServer() { Stop(); }

  std::string Url(const std::string& path) const {
    return "https://" + std::string(kPagesHost) + ":" + std::to_string(port()) + path;
  }
};

// Starts `session` with `options` (the engine switches for pages under kPagesHost with `tls`
// go first), runs `beforeSetup` (where the message handlers are set), sets up a 1280 x 720
// scene, initialises the engine with defaults, grants every permission and trusts `tls`'s
// issuer. False with `error` on a failed step.
inline bool StartForHttpsPages(BrowserSession& session, SessionOptions options,
                               const kova::engine::testing_certs::KeyAndCert& tls,
                               std::string* error,
                               const std::function<void()>& beforeSetup = nullptr) {
  std::vector<std::string> args = {
      "--host-resolver-rules=MAP * 127.0.0.1",
      "--ignore-certificate-errors-spki-list=" + kova::engine::testing_certs::SpkiHash(tls.cert)};
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.args = std::move(args);
  if (!session.Start(options, error)) return false;
  if (beforeSetup) beforeSetup();
  if (session.SetupDefault(1280, 720) != 200u) {
    if (error) *error = "no set-up";
    return false;
  }
  session.Initialize(kova::scene::browser::Initialize());
  session.GrantAllAndTrustIssuer(kPagesHost);
  return true;
}

}  // namespace kova::browser_test
