// Test-only: certificates made at test time with OpenSSL (a CA, leaves signed by it, self-signed
// ones), a TLS peer that never answers, and a count of the process's threads, for the TLS
// probe's unit tests and the engine's HTTPS tests.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace kova::engine::testing_certs {

// Owns a key and its certificate.
struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  KeyAndCert() = default;
  KeyAndCert(const KeyAndCert&) = delete;
  KeyAndCert& operator=(const KeyAndCert&) = delete;
  KeyAndCert(KeyAndCert&& other) noexcept : key(other.key), cert(other.cert) {
    other.key = nullptr, other.cert = nullptr;
  }
  KeyAndCert& operator=(KeyAndCert&& other) noexcept {
    std::swap(key, other.key), std::swap(cert, other.cert);
    return *this;
  }
  ~KeyAndCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

inline void AddName(X509_NAME* name, const char* field, const std::string& value) {
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
}

// A certificate for cn with the organisation names in order, signed by issuer (self-signed
// when null), valid from an hour ago for a day. A leaf carries cn as its DNS name.
inline KeyAndCert MakeCert(const std::string& cn, const std::vector<std::string>& orgs,
                           const KeyAndCert* issuer, bool ca) {
  KeyAndCert out;
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  static std::atomic<long> serial{1000};
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 3600 * 24);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  AddName(name, "CN", cn);
  for (const std::string& org : orgs) AddName(name, "O", org);
  X509_set_issuer_name(out.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer ? issuer->cert : out.cert, out.cert, nullptr, nullptr, 0);
  const std::string san = "DNS:" + cn;
  const char* extensions[][2] = {
      {"basicConstraints", ca ? "critical,CA:TRUE" : "CA:FALSE"},
      {"subjectAltName", ca ? nullptr : san.c_str()},
      {"keyUsage", ca ? "critical,keyCertSign,cRLSign" : "digitalSignature"},
      {"extendedKeyUsage", ca ? nullptr : "serverAuth"},
  };
  for (auto& [key, value] : extensions) {
    if (!value) continue;
    X509_EXTENSION* extension = X509V3_EXT_conf(nullptr, &context, key, value);
    X509_add_ext(out.cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
  return out;
}

inline std::string Der(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length > 0 ? length : 0));
  OPENSSL_free(der);
  return bytes;
}

// base64(sha256(SubjectPublicKeyInfo)): the engine's switch form for a trusted key.
inline std::string SpkiHash(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(der, static_cast<size_t>(length), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  unsigned char text[64];
  EVP_EncodeBlock(text, digest, 32);
  return reinterpret_cast<char*>(text);
}

// A loopback listener that accepts connections and never says a word (port 0 when it could
// not listen).
struct SilentPeer {
  UniqueFd listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  SilentPeer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 64) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
  }
  // The next connection, or an invalid one when none came within timeout_ms.
  UniqueFd Accept(int timeout_ms) {
    pollfd entry{listener.get(), POLLIN, 0};
    if (poll(&entry, 1, timeout_ms) != 1) return UniqueFd();
    return UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// The threads of this process (only those named name, when given); -1 when unreadable.
inline int ThreadCount(const char* name = nullptr) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (!name || (std::getline(comm, line) && line == name)) ++count;
  }
  closedir(tasks);
  return count;
}

}  // namespace kova::engine::testing_certs
