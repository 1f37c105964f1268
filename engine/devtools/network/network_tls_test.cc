#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "engine/devtools/network/network_tls.h"
#include "tests/support/network_test_certs.h"

namespace kova::engine {
namespace {

using testing_certs::MakeCert;
using testing_certs::SilentPeer;
using testing_certs::ThreadCount;

TEST(HostRulesTest, MapsLikeTheEngine) {
  HostRules rules("MAP *.test 127.0.0.1, EXCLUDE keep.example, MAP *.example 10.1.2.3:8443 ,"
                  "MAP exact.org:443 [::1], bogus rule");
  struct Case {
    const char* host;
    int port;
    const char* to_host;
    int to_port;
  };
  const Case cases[] = {
      {"shop.test", 443, "127.0.0.1", 443}, {"SHOP.TEST", 80, "127.0.0.1", 80},
      {"keep.example", 443, "keep.example", 443}, {"a.example", 443, "10.1.2.3", 8443},
      {"exact.org", 443, "::1", 443}, {"exact.org", 80, "exact.org", 80},
      {"other.net", 443, "other.net", 443},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules.Map(c.host, c.port), std::make_pair(std::string(c.to_host), c.to_port)) << c.host;
  }
  EXPECT_EQ(HostRules().Map("x.test", 1), std::make_pair(std::string("x.test"), 1));
}

TEST(CertificateParse, NamesInOrder) {
  auto ca = MakeCert("Probe CA", {"CA Org"}, nullptr, true);
  auto leaf = MakeCert("secure.test", {"First Org", "Second Org"}, &ca, false);
  auto record = ParseCertificate(testing_certs::Der(leaf.cert));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->subject.common_name, "secure.test");
  EXPECT_EQ(record->subject.organizations, (std::vector<std::string>{"First Org", "Second Org"}));
  EXPECT_EQ(record->issuer.common_name, "Probe CA");
  EXPECT_EQ(record->issuer.organizations, (std::vector<std::string>{"CA Org"}));
  EXPECT_EQ(record->sha256.size(), 32u);
  EXPECT_LT(record->valid_start, record->valid_expiry);
  EXPECT_FALSE(record->serial_hex.empty());

  std::string der = testing_certs::Der(leaf.cert);
  EXPECT_FALSE(ParseCertificate(der.substr(0, der.size() / 2)));
  EXPECT_FALSE(ParseCertificate(""));
}

TEST(CertificateProbe, ReadsTheServedLeaf) {
  auto leaf = MakeCert("probe.test", {"Org A", "Org B"}, nullptr, false);
  httplib::SSLServer server(leaf.cert, leaf.key);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !server.is_running(); ++i) kova::SleepMs(1);
  auto record = ProbeCertificate("127.0.0.1", port, "probe.test", 5000);
  server.stop();
  thread.join();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->subject.common_name, "probe.test");
  EXPECT_EQ(record->subject.organizations, (std::vector<std::string>{"Org A", "Org B"}));
  EXPECT_EQ(record->der, testing_certs::Der(leaf.cert));
}

TEST(CertificateProbe, FailsOnDeadOrSilentPeers) {
  // A listener that accepts but never speaks TLS: the probe gives up at its deadline.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const int silent_port = ntohs(address.sin_port);
  EXPECT_FALSE(ProbeCertificate("127.0.0.1", silent_port, "x.test", 200));
  close(listener);
  // Nobody listens there any more.
  EXPECT_FALSE(ProbeCertificate("127.0.0.1", silent_port, "x.test", 2000));
  EXPECT_FALSE(ProbeCertificate("", 443, "x.test", 100));
  EXPECT_FALSE(ProbeCertificate("127.0.0.1", 70000, "x.test", 100));
}

// Many origins are probed at once on one named thread; a server that never answers holds up
// none of the others.
TEST(CertificateProbeWorker, ManyOriginsShareOneNamedThreadThatStopJoins) {
  auto leaf = MakeCert("probe.test", {"Org A"}, nullptr, false);
  httplib::SSLServer server(leaf.cert, leaf.key);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !server.is_running(); ++i) kova::SleepMs(1);
  SilentPeer silent;

  const char* name = CertificateProbeWorker::kThreadName;
  ASSERT_EQ(ThreadCount(name), 0);
  CertificateProbeWorker worker;
  worker.Start();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> names;  // guarded by mutex
  auto record = [&](std::optional<CertificateRecord> answer) {
    std::lock_guard lock(mutex);
    names.push_back(answer ? answer->subject.common_name : "-");
    changed.notify_all();
  };
  ASSERT_TRUE(worker.Post({"127.0.0.1", silent.port, "silent.test", 240000, record}));
  int most_threads = 0;
  constexpr size_t kOrigins = 24;
  for (size_t i = 0; i < kOrigins; ++i) {
    ASSERT_TRUE(worker.Post({"127.0.0.1", port, "o" + std::to_string(i) + ".test", 5000, record}));
    most_threads = std::max(most_threads, ThreadCount(name));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return names.size() == kOrigins; }));
  }
  EXPECT_EQ(names, std::vector<std::string>(kOrigins, "probe.test"));
  EXPECT_EQ(most_threads, 1);
  worker.Stop();  // the silent probe is still under way
  EXPECT_EQ(ThreadCount(name), 0);
  EXPECT_EQ(names.size(), kOrigins);
  // Stopped, the worker takes no job; started again, it serves again.
  EXPECT_FALSE(worker.Post({"127.0.0.1", port, "late.test", 5000, record}));
  worker.Start();
  EXPECT_EQ(ThreadCount(name), 1);
  worker.Stop();
  server.stop();
  thread.join();
}

// Shutdown does not wait out servers that never answer, leaves no socket open, and the work
// the worker holds is bounded.
TEST(CertificateProbeWorker, StopAbandonsHangingProbesAndTheQueueIsBounded) {
  SilentPeer peer;
  CertificateProbeWorker worker;
  worker.Start();
  std::atomic<int> answered{0};
  auto count = [&](std::optional<CertificateRecord>) { ++answered; };
  // Far longer than the waits below: only Stop ends these probes in time.
  for (size_t i = 0; i < CertificateProbeWorker::kMaxOutstanding; ++i) {
    ASSERT_TRUE(worker.Post({"127.0.0.1", peer.port, "hang.test", 240000, count})) << i;
  }
  EXPECT_FALSE(worker.Post({"127.0.0.1", peer.port, "one-too-many.test", 240000, count}));
  std::vector<UniqueFd> connections;
  while (connections.size() < CertificateProbeWorker::kMaxActive) {
    connections.push_back(peer.Accept(10000));
    ASSERT_TRUE(connections.back().valid()) << connections.size();
  }

  std::future<void> stopped = std::async(std::launch::async, [&] { worker.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  stopped.wait();
  EXPECT_EQ(answered.load(), 0);  // abandoned probes and dropped jobs do not answer
  EXPECT_EQ(ThreadCount(CertificateProbeWorker::kThreadName), 0);
  for (const UniqueFd& connection : connections) {
    pollfd entry{connection.get(), POLLIN, 0};
    char buffer[512];
    ssize_t n = 1;
    // The ClientHello, then end of file: the probe's socket is closed.
    while (n > 0 && poll(&entry, 1, 5000) == 1) n = read(connection.get(), buffer, sizeof buffer);
    EXPECT_EQ(n, 0);
  }
}

}  // namespace
}  // namespace kova::engine
