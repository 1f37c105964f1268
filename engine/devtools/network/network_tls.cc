#include "engine/devtools/network/network_tls.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "engine/devtools/network/tcp_connect.h"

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

// One certificate probe as a non-blocking state machine: connect to each resolved address in
// turn, then a TLS handshake; Step advances it when its socket is ready. The blocking
// ProbeCertificate and the worker (many probes at once on one thread) both drive it.
class CertificateProbe {
 public:
  CertificateProbe(const std::string& address, int port, const std::string& server_name,
                   int timeout_ms)
      : deadline_ns_(kova::GetMonotonicTimeNs() + static_cast<uint64_t>(std::max(timeout_ms, 0)) * 1000000),
        server_name_(server_name) {
    if (address.empty() || port <= 0 || port > 65535) {
      Finish(std::nullopt);
      return;
    }
    addresses_ = ResolveStream(address, port);
    if (!addresses_) {
      Finish(std::nullopt);
      return;
    }
    next_ = addresses_.get();
    ConnectNext();
  }

  bool done() const { return done_; }
  std::optional<CertificateRecord>& result() { return result_; }
  uint64_t deadline_ns() const { return deadline_ns_; }
  // What to wait for while not done.
  pollfd Waiting() const { return pollfd{fd_.get(), wanted_, 0}; }

  // The socket reported revents (or the deadline may have passed).
  void Step(short revents) {
    if (done_) return;
    if (kova::GetMonotonicTimeNs() >= deadline_ns_) return Finish(std::nullopt);
    if (revents == 0) return;
    if (!tls_) return ConnectSucceeded(fd_.get()) ? StartTls() : ConnectNext();
    Handshake();
  }

 private:
  void ConnectNext() {
    fd_.reset();
    for (; next_ != nullptr; next_ = next_->ai_next) {
      const addrinfo* a = next_;
      const ConnectStart start = StartConnect(*a, &fd_);
      if (start == ConnectStart::kFailed) continue;
      next_ = a->ai_next;
      if (start == ConnectStart::kConnected) return StartTls();
      wanted_ = POLLOUT;
      return;
    }
    Finish(std::nullopt);
  }

  void StartTls() {
    tls_ = true;
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (!context_) return Finish(std::nullopt);
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
    // The application protocols Chromium offers, so that a server choosing by them (or refusing
    // a handshake without them) shows the probe the certificate it shows the engine.
    static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    if (SSL_CTX_set_alpn_protos(context_.get(), kAlpn, sizeof kAlpn - 1) != 0) return Finish(std::nullopt);
    ssl_.reset(SSL_new(context_.get()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) return Finish(std::nullopt);
    if (!server_name_.empty()) SSL_set_tlsext_host_name(ssl_.get(), server_name_.c_str());
    Handshake();
  }

  void Handshake() {
    const int rc = SSL_connect(ssl_.get());
    if (rc != 1) {
      const int error = SSL_get_error(ssl_.get(), rc);
      wanted_ = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (wanted_ == 0) Finish(std::nullopt);
      return;
    }
    std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl_.get()), X509_free);
    // A polite close; its result does not matter.
    SSL_shutdown(ssl_.get());
    std::optional<CertificateRecord> record;
    unsigned char* der = nullptr;
    const int length = peer ? i2d_X509(peer.get(), &der) : 0;
    if (length > 0 && der) {
      record = ParseCertificate(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(length)));
    }
    OPENSSL_free(der);
    Finish(std::move(record));
  }

  void Finish(std::optional<CertificateRecord> record) {
    // OpenSSL's per-thread error queue is left empty for the thread's next probe.
    ERR_clear_error();
    result_ = std::move(record);
    done_ = true;
    wanted_ = 0;
    ssl_.reset();
    context_.reset();
    fd_.reset();
  }

  struct FreeContext {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  const uint64_t deadline_ns_;
  const std::string server_name_;
  AddressList addresses_;
  addrinfo* next_ = nullptr;  // the next address to try, within addresses_
  UniqueFd fd_;
  bool tls_ = false;
  std::unique_ptr<SSL_CTX, FreeContext> context_;
  std::unique_ptr<SSL, FreeSsl> ssl_;  // declared after context_: freed first
  short wanted_ = 0;
  bool done_ = false;
  std::optional<CertificateRecord> result_;
};

// Milliseconds until deadline_ns (at least 1 while it is ahead, so a wait never spins).
int MsUntil(uint64_t deadline_ns) {
  const uint64_t now = kova::GetMonotonicTimeNs();
  if (now >= deadline_ns) return 0;
  return static_cast<int>(std::min<uint64_t>((deadline_ns - now) / 1000000 + 1, 60000));
}

std::optional<CertificateRecord> ProbeCertificate(const std::string& address, int port,
                                                  const std::string& server_name, int timeout_ms) {
  CertificateProbe probe(address, port, server_name, timeout_ms);
  while (!probe.done()) {
    pollfd entry = probe.Waiting();
    const int ready = poll(&entry, 1, MsUntil(probe.deadline_ns()));
    if (ready < 0 && errno != EINTR) break;
    probe.Step(ready > 0 ? entry.revents : 0);
  }
  return probe.done() ? std::move(probe.result()) : std::nullopt;
}

CertificateProbeWorker::CertificateProbeWorker() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CertificateProbeWorker::~CertificateProbeWorker() { Stop(); }

void CertificateProbeWorker::Start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    accepting_ = true;
  }
  thread_ = std::thread([this] { Run(); });
  // Named before Start returns, so the thread shows under its name from the start.
  pthread_setname_np(thread_.native_handle(), kThreadName);
}

void CertificateProbeWorker::Stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    dropped.swap(jobs_);
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  outstanding_ = 0;
  // The dropped jobs' callbacks are destroyed here, outside the lock: their captures may post.
}

bool CertificateProbeWorker::Post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_ || outstanding_ >= kMaxOutstanding) return false;
    ++outstanding_;
    jobs_.push_back(std::move(job));
  }
  Wake();
  return true;
}

void CertificateProbeWorker::Wake() {
  const uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
}

void CertificateProbeWorker::Run() {
  struct Active {
    Done done;
    std::unique_ptr<CertificateProbe> probe;
  };
  std::vector<Active> active;
  std::vector<pollfd> fds;
  for (;;) {
    std::vector<Job> starting;
    {
      std::lock_guard lock(mutex_);
      if (!accepting_) return;  // probes under way are dropped with `active`
      while (!jobs_.empty() && active.size() + starting.size() < kMaxActive) {
        starting.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
      }
    }
    for (Job& job : starting) {
      active.push_back(Active{std::move(job.done),
                              std::make_unique<CertificateProbe>(job.address, job.port,
                                                                 job.server_name, job.timeout_ms)});
    }
    // Answer the finished probes (a name that does not resolve finishes at once).
    size_t finished = 0;
    for (size_t i = 0; i < active.size(); ++i) {
      if (!active[i].probe->done()) {
        if (finished) active[i - finished] = std::move(active[i]);
        continue;
      }
      if (active[i].done) active[i].done(std::move(active[i].probe->result()));
      ++finished;
    }
    active.resize(active.size() - finished);
    if (finished) {
      std::lock_guard lock(mutex_);
      outstanding_ -= std::min(outstanding_, finished);
    }

    fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
    int timeout_ms = -1;
    for (const Active& a : active) {
      fds.push_back(a.probe->Waiting());
      const int ms = MsUntil(a.probe->deadline_ns());
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
    }
    if (!starting.empty() || finished) {
      // Jobs may still wait for a free slot or have arrived meanwhile: look again before sleeping.
      std::lock_guard lock(mutex_);
      if (!jobs_.empty() && active.size() < kMaxActive) continue;
    }
    const int ready = poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t count;
      (void)!read(wake_.get(), &count, sizeof count);
    }
    for (size_t i = 0; i < active.size(); ++i) active[i].probe->Step(ready > 0 ? fds[i + 1].revents : 0);
  }
}

}  // namespace kova::engine
