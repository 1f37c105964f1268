// The layer's own look at an https origin's certificate: one TLS handshake with OpenSSL (no
// chain verification: that stays the engine's job) to read the leaf certificate the server
// presents, and the engine's host mapping rules so the probe reaches the server the engine
// would reach.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "engine/devtools/net/network_objects.h"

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
// exchange (the name lookup aside); nullopt on any failure. Blocking: call it on TID_IO.
std::optional<CertificateRecord> ProbeCertificate(const std::string& address, int port,
                                                  const std::string& server_name, int timeout_ms);

// One named thread ("kova-cert-probe") that runs the certificate probes of every browser, up to
// kMaxActive handshakes at once over non-blocking sockets, the others waiting in order. So any
// number of new https origins costs one thread, a silent server delays no other origin, and
// TID_IO never waits for a handshake. Post, Start and Stop may be called on any thread (Start
// and Stop by one owner, not at once).
class CertificateProbeWorker {
 public:
  using Done = std::function<void(std::optional<CertificateRecord>)>;
  struct Job {
    std::string address;
    int port = 0;
    std::string server_name;
    int timeout_ms = 0;
    Done done;  // runs on the worker thread with the probe's answer
  };
  static constexpr size_t kMaxActive = 32;
  // Jobs under way and waiting together; Post refuses more.
  static constexpr size_t kMaxOutstanding = 256;
  static constexpr const char* kThreadName = "kova-cert-probe";

  CertificateProbeWorker();
  ~CertificateProbeWorker();  // Stop
  CertificateProbeWorker(const CertificateProbeWorker&) = delete;
  CertificateProbeWorker& operator=(const CertificateProbeWorker&) = delete;

  // Starts the thread; nothing when it runs already.
  void Start();
  // Abandons the probes under way and the waiting jobs (their done never runs) and joins the
  // thread. Idempotent; Start may follow.
  void Stop();
  // Queues a job. False (the job is dropped, done never runs) when the worker is not running or
  // kMaxOutstanding jobs are under way or waiting.
  bool Post(Job job);

 private:
  void Run();
  void Wake();

  const UniqueFd wake_;  // eventfd: a job arrived or Stop was called
  std::mutex mutex_;
  std::deque<Job> jobs_;     // guarded by mutex_: waiting, not yet started
  size_t outstanding_ = 0;   // guarded by mutex_: waiting and under way
  bool accepting_ = false;   // guarded by mutex_
  std::thread thread_;       // touched by Start and Stop only
};

}  // namespace kova::engine
