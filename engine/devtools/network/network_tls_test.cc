#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "tests/support/network_test_certs.h"
#include "engine/devtools/network/network_tls.h"

namespace kova::engine {
namespace {

using testing_certs::MakeCert;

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

}  // namespace
}  // namespace kova::engine
