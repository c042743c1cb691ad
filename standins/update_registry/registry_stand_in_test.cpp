/*
 * Runs the registry program as a child process and drives it over HTTP, so that its command line,
 * its printed lines and its admin routes are tested along with the answers. Each test reads the
 * address from the program's output, sets up replies, blobs or faults through the admin routes,
 * and then asks as a client would. The signing seed file is shared with the child, which lets a
 * test derive the public key and check signatures itself.
 */
#include "standins/update_registry/registry_stand_in.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/child_process.hpp"
#include "common/ed25519.hpp"
#include "common/hex.hpp"
#include "common/http/http_client.hpp"
#include "common/test_dir.hpp"

namespace zx::standins::update_registry {
namespace {

using namespace std::chrono_literals;

// Reading with >> stops at white space, so a newline at the end of the file does not reach
// hex::decode.
std::string Seed() {
  std::ifstream in(ZX_TEST_SIGNING_SEED);
  std::string seed;
  in >> seed;
  return seed;
}

// Each test gets a process of its own, so replies, faults and the request log start out empty.
class RegistryProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto child = ChildProcess::Start({ZX_UPDATE_REGISTRY_BIN, "--seed-file", ZX_TEST_SIGNING_SEED, "serve", "--prefix", "/api"});
    ASSERT_TRUE(child) << child.error().message();
    program = std::move(*child);
    // The port is known only from this line, and waiting for it also holds back requests until the
    // program says it is listening.
    auto line = program->WaitForLine("registry listening on ", 20s);
    ASSERT_TRUE(line) << line.error().message();
    base = line->substr(line->find("http://"));
  }

  // Paths count from the server root: the "/api" prefix is cut off `base`, because the admin and
  // blob routes lie outside it. A transport error is recorded as a test failure and gives a
  // default response, so the test goes on.
  http::Response send(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                      std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}}) {
    std::string url = base.substr(0, base.find("/api")) + path;
    http::Request request{.method = method, .url = url, .headers = std::move(headers)};
    if (body) request.body = *body;
    auto response = client.Do(request);
    EXPECT_TRUE(response) << response.error().message();
    return response.value_or(http::Response{});
  }

  std::unique_ptr<ChildProcess> program;
  std::string base;
  http::HTTPClient client{http::ClientSettings{}};
  zx::testing::TestDir dir{"zx-registry"};
};

// This test starts its own child, as the fixture runs the program without TLS.
TEST(RegistryProgramOverTLS, ServesHttpsWithItsTestCertificateAndLinksThere) {
  zx::testing::TestDir dir{"zx-registry-tls"};
  auto child = ChildProcess::Start({ZX_UPDATE_REGISTRY_BIN, "--seed-file", ZX_TEST_SIGNING_SEED, "serve", "--prefix",
                                    "/api", "--tls-dir", dir.path()});
  ASSERT_TRUE(child) << child.error().message();
  auto line = (*child)->WaitForLine("registry listening on ", 20s);
  ASSERT_TRUE(line) << line.error().message();
  const std::string base = line->substr(line->find("https://"));
  // The certificate's path is printed after the listening line, so the two waits keep that order.
  auto certLine = (*child)->WaitForLine("certificate ", 20s);
  ASSERT_TRUE(certLine) << certLine.error().message();
  const std::string cert = certLine->substr(std::string_view("certificate ").size());

  http::HTTPClient client{http::ClientSettings{}};
  const std::string url = base + "/packages/pkg";
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  auto trusted = client.Do({.method = "GET", .url = url, .headers = json, .body = R"({"channel":"stable"})",
                            .caFile = cert, .httpsOnly = true});
  ASSERT_TRUE(trusted) << trusted.error().message();
  // Nothing was published, so a 404 shows that the request passed the TLS front and was answered
  // by the registry.
  EXPECT_EQ(trusted->status, 404);
  // Nothing else vouches for the test certificate.
  EXPECT_FALSE(client.Do({.method = "GET", .url = url, .headers = json, .body = R"({"channel":"stable"})"}));
}

// Each case after the first differs from it in one respect: the method, the header, the channel's
// type, the body's syntax or the channel's name.
TEST_F(RegistryProgram, RefusesWhatARealRegistryRefuses) {
  // Only the stable channel gets a reply, which is why the beta case ends in a 404.
  ASSERT_EQ(send("PUT", "/admin/replies/pkg/stable", "{\"name\":\"pkg\"}").status, 204);
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"GET", R"({"channel":"stable"})", {{"Content-Type", "application/json"}}, 200},
      {"POST", R"({"channel":"stable"})", {{"Content-Type", "application/json"}}, 400},
      {"GET", R"({"channel":"stable"})", {}, 400},
      {"GET", R"({"channel":1})", {{"Content-Type", "application/json"}}, 400},
      {"GET", "not json", {{"Content-Type", "application/json"}}, 400},
      {"GET", R"({"channel":"beta"})", {{"Content-Type", "application/json"}}, 404},
  };
  for (const auto& c : cases) {
    auto response = send(c.method, "/api/packages/pkg", c.body, c.headers);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.body.value_or("");
  }
  auto log = nlohmann::json::parse(send("GET", "/admin/requests").body);
  // Refused requests are logged too, while the admin calls, this one included, are not; otherwise
  // the count would be higher than the number of cases.
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0]["target"], "/api/packages/pkg");
  EXPECT_EQ(log[0]["body"], R"({"channel":"stable"})");
}

TEST_F(RegistryProgram, PublishesAFolderSignedWithTheTestKey) {
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program packs the folder.
  std::ofstream(dir / "install.ps1") << "exit 0\n";
  // No channel is given, so the publish route falls back to "stable", the one asked for below.
  auto published = send("POST", "/admin/publish",
                        nlohmann::json{{"name", "app"}, {"version", "1.5.0"}, {"folder", dir.path()}, {"entryscript", "install.ps1"}}.dump());
  ASSERT_EQ(published.status, 200) << published.body;
  auto info = nlohmann::json::parse(send("GET", "/api/packages/app", R"({"channel":"stable"})").body);
  EXPECT_EQ(info["version"], "1.5.0");
  EXPECT_EQ(info["metadata"]["entryscript"], "install.ps1");
  // The link is a full URL, so it is cut down to the path that send expects.
  auto archive = send("GET", info["link"].get<std::string>().substr(info["link"].get<std::string>().find("/blobs/")));
  auto key = ed25519::PrivateKey::from_seed(*hex::decode(Seed()));
  ASSERT_TRUE(key);
  auto signature = base64::decode(info["metadata"]["signature"].get<std::string>());
  ASSERT_TRUE(signature);
  EXPECT_TRUE(ed25519::verify(key->public_key(), archive.body, *signature));

  // Only the blob changes; the signature published earlier stays as it was and must no longer
  // match.
  ASSERT_EQ(send("POST", "/admin/flip", nlohmann::json{{"link", info["link"]}, {"at", 10}}.dump()).status, 204);
  auto flipped = send("GET", info["link"].get<std::string>().substr(info["link"].get<std::string>().find("/blobs/")));
  EXPECT_FALSE(ed25519::verify(key->public_key(), flipped.body, *signature));

  // These are the bytes fetched before the flip. Ed25519 signatures are deterministic, so signing
  // them again must give the very text that was published.
  std::ofstream(dir / "archive.bin", std::ios::binary) << archive.body;
  auto signer = ChildProcess::Start({ZX_UPDATE_REGISTRY_BIN, "--seed-file", ZX_TEST_SIGNING_SEED, "sign", dir / "archive.bin"});
  ASSERT_TRUE(signer);
  auto line = (*signer)->NextLine(20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, info["metadata"]["signature"]);
}

TEST_F(RegistryProgram, ScriptedFaultsApplyToTheirPath) {
  ASSERT_EQ(send("PUT", "/admin/blobs/b", "0123456789").status, 204);
  ASSERT_EQ(send("PUT", "/admin/faults", R"({"path":"/blobs/b","status":503})").status, 204);
  auto answer = send("GET", "/blobs/b");
  EXPECT_EQ(answer.status, 503);
  // A status fault changes the status alone and keeps the blob's bytes.
  EXPECT_EQ(answer.body, "0123456789");
  // This replaces the whole earlier fault, so the 503 no longer applies.
  ASSERT_EQ(send("PUT", "/admin/faults", R"({"path":"/blobs/b","cut_body_at":4})").status, 204);
  // The client is called directly because send would count the expected transport error as a
  // failure.
  const std::string url = base.substr(0, base.find("/api")) + "/blobs/b";
  http::Request request{.method = "GET", .url = url};
  EXPECT_FALSE(client.Do(request)) << "a cut body is no answer";
}

}  // namespace
}  // namespace zx::standins::update_registry
