// The layer's own look at an https origin's certificate: one TLS handshake with OpenSSL (no
// chain verification: that stays the engine's job) to read the leaf certificate the server
// presents, and the engine's host mapping rules so the probe reaches the server the engine
// would reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/devtools/network/network_objects.h"

namespace kova::engine {

// The rules of --host-resolver-rules: "MAP pattern replacement[:port]" and "EXCLUDE pattern",
// separated by ','; patterns use '*' wildcards and match the host without case. The first rule
// that matches decides (EXCLUDE: no mapping).
class HostRules {
 public:
  explicit HostRules(std::string_view rules = {});
  // The host and port to connect to for host:port.
  std::pair<std::string, int> Map(const std::string& host, int port) const;

 private:
  struct Rule {
    bool exclude = false;
    std::string pattern, replacement;
    int port = -1;
  };
  std::vector<Rule> rules_;
};

// Parses a DER certificate; nullopt when it does not parse.
std::optional<CertificateRecord> ParseCertificate(std::string_view der);

// Connects to address:port (a numeric address or a name resolved by the system), sends
// server_name as SNI and returns the leaf certificate. Bounded by timeout_ms for the whole
// exchange; nullopt on any failure. Blocking: call it on TID_IO.
std::optional<CertificateRecord> ProbeCertificate(const std::string& address, int port,
                                                  const std::string& server_name, int timeout_ms);

}  // namespace kova::engine
