#include "engine/devtools/network/network_tls.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "base/clock.h"

namespace kova::engine {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  // Iterative '*' matching with backtracking to the last star.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == text[t] || pattern[p] == '?')) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++, mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1, t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::string EntryText(X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (length < 0 || !utf8) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

CertificateName ReadName(X509_NAME* name) {
  CertificateName out;
  const int count = name ? X509_NAME_entry_count(name) : 0;
  for (int i = 0; i < count; ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    std::string text = EntryText(entry);
    switch (nid) {
      case NID_commonName: if (out.common_name.empty()) out.common_name = text; break;
      case NID_localityName: if (out.locality.empty()) out.locality = text; break;
      case NID_stateOrProvinceName: if (out.state.empty()) out.state = text; break;
      case NID_countryName: if (out.country.empty()) out.country = text; break;
      case NID_organizationName: out.organizations.push_back(text); break;
      case NID_organizationalUnitName: out.units.push_back(text); break;
      default: break;
    }
  }
  return out;
}

double AsnTime(const ASN1_TIME* time) {
  struct tm parts {};
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  return static_cast<double>(timegm(&parts));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Waits until fd is ready for events or the deadline passes.
bool WaitFor(int fd, short events, uint64_t deadline_ns) {
  for (;;) {
    const uint64_t now = kova::GetMonotonicTimeNs();
    if (now >= deadline_ns) return false;
    pollfd entry{fd, events, 0};
    const int ms = static_cast<int>((deadline_ns - now) / 1000000) + 1;
    const int ready = poll(&entry, 1, ms);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

HostRules::HostRules(std::string_view rules) {
  while (!rules.empty()) {
    size_t comma = rules.find(',');
    std::string_view item = Trim(rules.substr(0, comma));
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    std::vector<std::string> words;
    while (!item.empty()) {
      size_t space = item.find(' ');
      if (space != 0) words.emplace_back(item.substr(0, space));
      item = space == std::string_view::npos ? std::string_view() : Trim(item.substr(space));
    }
    Rule rule;
    const std::string verb = words.empty() ? "" : Lower(words[0]);
    if (verb == "map" && words.size() == 3) {
      rule.pattern = Lower(words[1]);
      std::string target = words[2];
      // "host:port" (an IPv6 replacement comes in brackets).
      size_t colon = target.rfind(':');
      size_t bracket = target.rfind(']');
      if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        rule.port = std::atoi(target.c_str() + colon + 1);
        target.erase(colon);
      }
      if (target.size() > 2 && target.front() == '[' && target.back() == ']') {
        target = target.substr(1, target.size() - 2);
      }
      rule.replacement = target;
    } else if (verb == "exclude" && words.size() == 2) {
      rule.exclude = true;
      rule.pattern = Lower(words[1]);
    } else {
      continue;
    }
    rules_.push_back(rule);
  }
}

std::pair<std::string, int> HostRules::Map(const std::string& host, int port) const {
  const std::string lowered = Lower(host);
  for (const Rule& rule : rules_) {
    // A pattern may name a port too ("name:443"): it then matches host:port only.
    const bool with_port = rule.pattern.find(':') != std::string::npos;
    const std::string subject = with_port ? lowered + ":" + std::to_string(port) : lowered;
    if (!WildcardMatch(rule.pattern, subject)) continue;
    if (rule.exclude) break;
    if (rule.replacement == "~NOTFOUND") return {"", port};
    return {rule.replacement, rule.port > 0 ? rule.port : port};
  }
  return {host, port};
}

std::optional<CertificateRecord> ParseCertificate(std::string_view der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &data, static_cast<long>(der.size())), X509_free);
  if (!cert) return std::nullopt;
  CertificateRecord record;
  record.subject = ReadName(X509_get_subject_name(cert.get()));
  record.issuer = ReadName(X509_get_issuer_name(cert.get()));
  record.valid_start = AsnTime(X509_get0_notBefore(cert.get()));
  record.valid_expiry = AsnTime(X509_get0_notAfter(cert.get()));
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get())) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < serial->length; ++i) {
      record.serial_hex += kHex[serial->data[i] >> 4];
      record.serial_hex += kHex[serial->data[i] & 15];
    }
  }
  record.der = std::string(der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &length) == 1) {
    record.sha256.assign(reinterpret_cast<char*>(digest), length);
  }
  return record;
}

std::optional<CertificateRecord> ProbeCertificate(const std::string& address, int port,
                                                  const std::string& server_name, int timeout_ms) {
  if (address.empty() || port <= 0 || port > 65535) return std::nullopt;
  const uint64_t deadline = kova::GetMonotonicTimeNs() + static_cast<uint64_t>(timeout_ms) * 1000000;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  Fd socket_fd;
  for (addrinfo* a = found; a && socket_fd.fd < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline)) {
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      rc = error == 0 ? 0 : -1;
    }
    if (rc == 0) {
      socket_fd.fd = fd;
    } else {
      close(fd);
    }
  }
  if (socket_fd.fd < 0) return std::nullopt;

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
  if (!context) return std::nullopt;
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  // The application protocols Chromium offers, so that a server choosing by them (or refusing
  // a handshake without them) shows the probe the certificate it shows the engine.
  static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  if (SSL_CTX_set_alpn_protos(context.get(), kAlpn, sizeof kAlpn - 1) != 0) return std::nullopt;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), socket_fd.fd) != 1) return std::nullopt;
  if (!server_name.empty()) SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int error = SSL_get_error(ssl.get(), rc);
    short wanted = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!wanted || !WaitFor(socket_fd.fd, wanted, deadline)) {
      ERR_clear_error();
      return std::nullopt;
    }
  }
  std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl.get()), X509_free);
  // A polite close; its result does not matter.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  if (!peer) return std::nullopt;
  unsigned char* der = nullptr;
  const int length = i2d_X509(peer.get(), &der);
  if (length <= 0 || !der) return std::nullopt;
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return ParseCertificate(bytes);
}

}  // namespace kova::engine
