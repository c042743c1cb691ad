#include "diagpack/src/tls_scan.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <sstream>

#include "common/test_dir.hpp"
#include "common/test_hooks.hpp"
#include "diagpack/src/net_section.hpp"
#include "diagpack/src/systools_scenario.hpp"
#include "diagpack/src/test_support.hpp"
#include "common/zip/zip_reading.hpp"
#include "standins/tls/tls_front.hpp"

namespace zx::diagpack {
namespace {

// A loopback listener that takes connections into its backlog and never says a word; closed,
// its port refuses.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A TLS server with the stand-ins' self-signed certificate for 127.0.0.1, answering at once.
class AnsweringServer {
 public:
  AnsweringServer() {
    auto cert = standins::tls::MakeTestCertificate(dir_.path());
    EXPECT_TRUE(cert);
    auto front = standins::tls::TLSFront::Start(cert->certFile, cert->keyFile, plain_.port());
    EXPECT_TRUE(front);
    front_ = std::move(*front);
  }
  std::uint16_t port() const { return front_->port(); }

 private:
  zx::testing::TestDir dir_{"tlsscan"};
  SilentServer plain_;
  std::unique_ptr<standins::tls::TLSFront> front_;
};

std::vector<std::string> records(const std::string& log, const std::string& address) {
  std::vector<std::string> out;
  const std::regex head("^ScanTLS " + address + R"( \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*))");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, head)) out.push_back(m[1]);
  }
  return out;
}

TEST(ScanTLS, AnAnsweringServerIsRecordedWithItsSessionAndCertificate) {
  AnsweringServer server;
  Service service{server.port(), "https", "127.0.0.1"};
  auto scanned = service.ScanTLS();
  ASSERT_TRUE(scanned.status) << scanned.status.error().message();
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  auto recs = records(scanned.text, address);
  ASSERT_EQ(recs.size(), 10u) << scanned.text;
  EXPECT_EQ(recs[0], "Start dialing with 500ms timeout");
  EXPECT_TRUE(recs[1].starts_with("Done dialing in: ")) << recs[1];
  EXPECT_EQ(recs[2], "TLS version: 0x304");
  EXPECT_EQ(recs[3], "Servername: 127.0.0.1");
  EXPECT_TRUE(std::regex_match(recs[4], std::regex("Cipher suite: 0x130[1-3]"))) << recs[4];
  EXPECT_EQ(recs[5], "Handshake complete: true");
  EXPECT_TRUE(std::regex_match(recs[6], std::regex(R"(LocalAddr: 127\.0\.0\.1:\d+)"))) << recs[6];
  EXPECT_EQ(recs[7], "RemoteAddr: " + address);
  // Self-signed: scanned all the same, only the verification record marks it.
  EXPECT_TRUE(recs[8].starts_with("Failed to verify hostname: ")) << recs[8];
  EXPECT_EQ(recs[9], "Certificate 0:");
  EXPECT_NE(scanned.text.find("Certificate 0:\n-----BEGIN CERTIFICATE-----\n"), std::string::npos);
  EXPECT_TRUE(scanned.text.ends_with("-----END CERTIFICATE-----\n\n")) << scanned.text;
}

TEST(ScanTLS, ASilentServerIsTriedFiveTimesOnTheClock) {
  SilentServer server;
  ManualClock clock;
  Service service{server.port(), "https", "127.0.0.1"};
  auto scan = std::async(std::launch::async, [&] { return service.ScanTLS(clock); });
  // Each attempt waits out its timeout on the clock, not in real time.
  const std::chrono::nanoseconds timeouts[] = {std::chrono::milliseconds(500), std::chrono::milliseconds(875),
                                               std::chrono::microseconds(1531250), std::chrono::nanoseconds(2679687500),
                                               std::chrono::nanoseconds(4689453125)};
  for (auto timeout : timeouts) {
    clock.await_timers(1);
    clock.advance(timeout);
  }
  auto scanned = scan.get();
  ASSERT_FALSE(scanned.status);
  // The deadline may come while the connection is made or during the handshake.
  const std::string& failure = scanned.status.error().message();
  EXPECT_TRUE(failure.starts_with("No connection has been established: Error dialing: ")) << failure;
  EXPECT_TRUE(failure.ends_with("i/o timeout")) << failure;
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  auto recs = records(scanned.text, address);
  EXPECT_EQ(recs, (std::vector<std::string>{"Start dialing with 500ms timeout",
                                            "Error dialing TLS, retrying with 875ms timeout",
                                            "Error dialing TLS, retrying with 1.53125s timeout",
                                            "Error dialing TLS, retrying with 2.6796875s timeout",
                                            "Error dialing TLS, retrying with 4.689453125s timeout"}))
      << scanned.text;
  EXPECT_NE(scanned.text.find("retrying with 875ms timeout\n: Error dialing: "), std::string::npos) << scanned.text;
}

TEST(NetSection, ScansComeInAsTheyFinishThenTheRoutes) {
  ZX_NEEDS_TEST_HOOK("ZX_DIAGPACK_SERVICES");
  testing::Machine m;
  testing::SysTools tools;
  AnsweringServer answering;
  SilentServer refused;
  refused.Close();
  const std::string list = "127.0.0.1:" + std::to_string(refused.port()) + ",localhost:" + std::to_string(answering.port());
  ::setenv("ZX_DIAGPACK_SERVICES", list.c_str(), 1);
  auto zipper = m.NewZipper(m.root() + "/net");
  std::ostringstream err;
  zippinNet(*zipper, err);
  ::unsetenv("ZX_DIAGPACK_SERVICES");
  ASSERT_TRUE(zipper->Close());
  auto entries = zip::testing::ReadZip(m.root() + "/net.zip");
  auto names = zip::testing::Names(entries);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end() - 1),
            (std::set<std::string>{"Zembrix_Support/net/127.0.0.1.txt", "Zembrix_Support/net/localhost.txt"}));
  EXPECT_EQ(names.back(), "Zembrix_Support/net/routes.txt");
  EXPECT_NE(entries.back().content.find("IPv4 Route Table\r\n"), std::string::npos);
  for (const auto& e : entries) {
    if (e.name.ends_with("localhost.txt")) {
      EXPECT_NE(e.content.find("Handshake complete: true\n"), std::string::npos);
    } else if (e.name.ends_with("127.0.0.1.txt")) {
      EXPECT_EQ(records(e.content, "127.0.0.1:" + std::to_string(refused.port())).size(), 5u);
    }
  }
  EXPECT_TRUE(err.str().starts_with("Error scanning TLS: No connection has been established: Error dialing: dial tcp 127.0.0.1:"))
      << err.str();
  EXPECT_NE(err.str().find(": connect: Connection refused\n"), std::string::npos) << err.str();

  tools.Fail("route", 1);
  ::setenv("ZX_DIAGPACK_SERVICES", ",", 1);
  auto second = m.NewZipper(m.root() + "/routes");
  zippinNet(*second, err);
  ::unsetenv("ZX_DIAGPACK_SERVICES");
  ASSERT_TRUE(second->Close());
  auto only = zip::testing::ReadZip(m.root() + "/routes.zip");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].content, "Error calling getNetRoutes(): exit status 1\n\n");
}

}  // namespace
}  // namespace zx::diagpack
