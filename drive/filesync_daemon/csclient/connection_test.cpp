#include "drive/filesync_daemon/csclient/connection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/net/test_connect_proxy.hpp"
#include "common/net/websocket.hpp"
#include "drive/filesync_daemon/collection/key_test_support.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/server.hpp"
#include "standins/crypto_service/service.hpp"
#include "standins/crypto_service/world.hpp"

namespace zx::csclient {
namespace connection_test {

using collection::testing::fieldText;
using collection::testing::LogCapture;
using collserver::CollectionServer;
using namespace std::chrono_literals;

const std::string kUser = "alice@example.test";

// A stand-in collection server on wss:// with a certificate made for this test, which no system
// root vouches for; the crypto-service stand-in names that certificate as the patched bundle.
// The configuration is the drive client's own, so the bundle is looked up through the crypto
// service's client.
class CertificateRetry : public ::testing::Test {
 public:
  void SetUp() override {
    resetDialerForTest();
    logs.reset();  // the old capture puts the log level back as it found it
    logs = std::make_unique<LogCapture>();
    dir = std::filesystem::temp_directory_path() /
          fmt::format("zx-conn-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    auto cert = standins::tls::MakeTestCertificate(dir.string());
    ASSERT_TRUE(cert) << cert.error().message();
    certFile = cert->certFile;
    auto s = CollectionServer::Start(collserver::KeyDirectory{});
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    ASSERT_TRUE(server->ServeTLS(*cert));
    cryptoservice::World world;
    world.certifiPatch = certFile;
    crypto = std::make_unique<cryptoservice::CryptoService>(world);
    ASSERT_TRUE(crypto->Start());
    util::Config::Fields fields;
    fields.cryptoDaemonAddress = crypto->base_url();
    fields.backendWSAddress = server->TLSURL();
    config = std::make_unique<util::Config>(fields, std::make_unique<util::ModuleConfigMap>());
    csConfig = std::make_unique<CSConfig>(*config);
    url = server->TLSURL() + "/collection_ws";
  }
  void TearDown() override {
    server->Stop();
    crypto->Stop();
    resetDialerForTest();
    std::filesystem::remove_all(dir);
  }

  void throughProxy() { config->SetProxies({{"", fmt::format("http://127.0.0.1:{}", proxy.port())}}); }
  std::size_t bundleLookups() const {
    std::size_t n = 0;
    for (const auto& r : crypto->Requests()) n += r.route == "/proxyconfig/get_certifi_patch";
    return n;
  }

  std::filesystem::path dir;
  std::string certFile;
  std::unique_ptr<CollectionServer> server;
  std::unique_ptr<cryptoservice::CryptoService> crypto;
  std::unique_ptr<util::Config> config;
  std::unique_ptr<CSConfig> csConfig;
  std::string url;
  net::testing::ConnectProxy proxy{false};
  std::unique_ptr<LogCapture> logs;
};

TEST_F(CertificateRetry, AnUntrustedServerBehindAProxyIsTrustedThroughThePatchedBundle) {
  throughProxy();
  auto c = newConnection(url, *csConfig, kUser);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(proxy.tunnels(), 2);
  EXPECT_EQ(bundleLookups(), 1u);
  auto failed = logs->withMessage("newConnection.ProxyConnectionError");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(fieldText(failed[0], "err").starts_with("x509: ")) << fieldText(failed[0], "err");
  EXPECT_EQ(logs->withMessage("newConnection.SSLError: including patched certifi bundle.").size(), 1u);

  // The connection is a working one: a frame goes through TLS and the proxy and is answered.
  ASSERT_TRUE((*c)->WriteMessage(net::kWsBinary, "not an envelope"));
  auto answer = (*c)->ReadMessage();
  ASSERT_TRUE(answer) << answer.error().message();
  ::collection::FSMessage m;
  ASSERT_TRUE(m.ParseFromString(answer->data));
  EXPECT_EQ(m.status(), ::collection::MALFORMED_REQUEST);
  ASSERT_TRUE((*c)->Close("test"));

  // The loaded bundle stays with the process's dialer: a later direct dial trusts it without
  // asking again.
  config->SetProxies({});
  auto direct = newConnection(url, *csConfig, kUser);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(bundleLookups(), 1u);
  EXPECT_EQ(proxy.tunnels(), 2);
}

TEST_F(CertificateRetry, ProxyCredentialsWithReservedCharactersReachTheProxy) {
  config->SetProxies({{"", fmt::format("http://us%40er:p%40ss%3Aword@127.0.0.1:{}", proxy.port())}});
  auto c = newConnection(url, *csConfig, kUser);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Close("test"));
  // Both tunnels (before and after the bundle) went through the proxy as "us@er" / "p@ss:word".
  EXPECT_EQ(proxy.tunnels(), 2);
  EXPECT_NE(proxy.seen().find("Proxy-Authorization: Basic dXNAZXI6cEBzczp3b3Jk"), std::string::npos) << proxy.seen();
  EXPECT_TRUE(logs->withMessage("newConnection.ProxyError: none of the proxies could be connected, go DIRECT").empty());
}

TEST_F(CertificateRetry, FailuresOfTheRetry) {
  struct Case {
    std::string name;
    bool proxy;
    std::function<void(CertificateRetry&)> arrange;
    std::string errorStart;
    int tunnels;
    std::size_t tlsConnections;  // through the proxy and direct
    std::string record;          // a debug record the case must leave
    bool wentDirect;
  };
  const std::vector<Case> cases = {
      {"a certificate failure on the direct way is returned as it is", false, [](CertificateRetry&) {}, "x509: ", 0, 1,
       "", false},
      {"a bundle without certificates: the retry trusts the system roots alone, then direct", true,
       [](CertificateRetry& t) {
         auto empty = (t.dir / "empty.pem").string();
         std::ofstream(empty) << "no certificates here\n";
         t.crypto->UpdateWorld([&](cryptoservice::World& w) { w.certifiPatch = empty; });
       },
       "x509: ", 2, 3, "populateCertInTLSConfig: No certs appended, using system certs only", true},
      {"a bundle that cannot be read ends the dial", true,
       [](CertificateRetry& t) {
         auto gone = (t.dir / "gone.pem").string();
         t.crypto->UpdateWorld([&](cryptoservice::World& w) { w.certifiPatch = gone; });
       },
       "open ", 1, 1, "Failed to append self signed cert to RootCAs", false},
      {"the crypto service unreachable ends the dial without the direct way", true,
       [](CertificateRetry& t) { t.crypto->Stop(); }, "", 1, 1,
       "newConnection: failed to include patched certifi bundle.", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    if (tc.proxy) throughProxy();
    const int tunnelsBefore = proxy.tunnels();
    tc.arrange(*this);
    auto c = newConnection(url, *csConfig, kUser);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message().starts_with(tc.errorStart)) << c.error().message();
    if (tc.errorStart.empty()) {
      EXPECT_EQ(c.error().message().find("x509"), std::string::npos) << c.error().message();
    }
    EXPECT_EQ(proxy.tunnels() - tunnelsBefore, tc.tunnels);
    EXPECT_TRUE(server->WaitFor([&] { return server->TLSConnectionsAccepted() == tc.tlsConnections; }, 2s))
        << server->TLSConnectionsAccepted();
    if (!tc.record.empty()) {
      EXPECT_FALSE(logs->withMessage(tc.record).empty()) << tc.record;
    }
    EXPECT_EQ(logs->withMessage("newConnection.ProxyError: none of the proxies could be connected, go DIRECT").size(),
              tc.wentDirect ? 1u : 0u);
    if (!tc.proxy) {
      EXPECT_EQ(bundleLookups(), 0u);
    }
    EXPECT_EQ(server->ConnectionsServed(), 0u);
  }
}

}  // namespace connection_test
}  // namespace zx::csclient
