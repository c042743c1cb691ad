#include "updater/certificate_bundler/src/certificate_bundler.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/test_dir.hpp"
#include "platform/certstore/certstore.hpp"
#include "platform/certstore/testing.hpp"
#include "platform/security/accounts.hpp"
#include "platform/wts/wts.hpp"

namespace zx::updater::certificate_bundler {
namespace {

namespace cs = platform::certstore;
namespace wts = platform::wts;
using cs::testing::AddToStore;
using cs::testing::MakeCertificate;
using cs::testing::PemOf;

constexpr std::time_t kNow = 1704067200;  // the manual clock's start
constexpr std::time_t kDay = 86400;

std::string der_of(const Certificate& cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::vector<std::string> ders_of(const std::vector<Certificate>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(der_of(c));
  return out;
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZX_CERTSTORE_DIR", stores.c_str(), 1);
    cs::testing::SetClock(&clock);
  }
  void TearDown() override {
    cs::testing::SetClock(nullptr);
    cs::testing::SetOpenFault("ROOT", 0);
    cs::testing::SetOpenFault("My", 0);
    ::unsetenv("ZX_CERTSTORE_DIR");
  }
  std::vector<Certificate> build() {
    auto built = build_certificate_bundle();
    EXPECT_TRUE(built) << built.error();
    return built ? std::move(*built) : std::vector<Certificate>{};
  }

  zx::testing::TestDir tmp{"bundle"};
  const std::filesystem::path dir_path{tmp.path()};
  std::filesystem::path stores = dir_path / "certstore";
  const std::string me = platform::security::CurrentUser().name;
  ManualClock clock;
};

TEST_F(Bundle, KeepsTheValidCertificatesOfRootThenMyInStoreOrder) {
  const auto root_ca = MakeCertificate("Root CA", kNow - kDay, kNow + 365 * kDay);
  const auto expired = MakeCertificate("Expired CA", kNow - 10 * kDay, kNow - kDay);
  const auto not_yet = MakeCertificate("Future", kNow + kDay, kNow + 10 * kDay, false);
  const auto personal = MakeCertificate("me@example.com", kNow - kDay, kNow + kDay, false);
  AddToStore(stores, me, "ROOT", "1", root_ca);
  AddToStore(stores, me, "ROOT", "2", expired);
  AddToStore(stores, me, "ROOT", "3", "not a certificate");
  AddToStore(stores, me, "My", "a", not_yet);
  AddToStore(stores, me, "My", "b", personal);
  AddToStore(stores, me, "My", "c", root_ca);
  std::ofstream(stores / me / "My" / "notes.txt") << "not in the store";

  auto certs = build();
  EXPECT_EQ(ders_of(certs), (std::vector<std::string>{root_ca, personal, root_ca}))
      << "expired, not yet valid and undecodable ones left out; one in both stores twice";

  const auto path = dir_path / "cacert.pem";
  std::ofstream(path) << std::string(100 * 1024, 'x');
  ASSERT_TRUE(write_pem_bundle(std::move(certs), path));
  EXPECT_EQ(read(path), PemOf(root_ca) + PemOf(personal) + PemOf(root_ca))
      << "nothing of the longer old file remains";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_path), {}), 2) << "no temporary file is left";

  clock.advance(std::chrono::hours(24 * 2));
  EXPECT_EQ(ders_of(build()), (std::vector<std::string>{root_ca, not_yet, root_ca})) << "validity follows the clock";
}

TEST_F(Bundle, AUserWithoutCertificatesGetsAnEmptyFile) {
  EXPECT_TRUE(build().empty());
  const auto path = dir_path / "cacert.pem";
  ASSERT_TRUE(write_pem_bundle({}, path));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(read(path), "");
}

TEST_F(Bundle, AStoreThatCannotBeOpenedFailsTheCollection) {
  AddToStore(stores, me, "ROOT", "1", MakeCertificate("Root CA", kNow - kDay, kNow + kDay));
  for (const char* store : {"ROOT", "My"}) {
    cs::testing::SetOpenFault(store, 5);
    auto built = build_certificate_bundle();
    ASSERT_FALSE(built) << store;
    EXPECT_EQ(built.error(), "Access is denied. (os error 5)");
    cs::testing::SetOpenFault(store, 0);
  }
}

TEST_F(Bundle, AFailedWriteLeavesTheOldBundleWhole) {
  const auto path = dir_path / "certificates" / "cacert.pem";
  auto written = write_pem_bundle({}, path);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("certificate bundle"), std::string::npos) << written.error().message();

  std::filesystem::create_directories(path);  // a folder in the file's place cannot be replaced
  std::ofstream(path / "kept") << "old";
  EXPECT_FALSE(write_pem_bundle({}, path));
  EXPECT_EQ(read(path / "kept"), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST_F(Bundle, AnImpersonatingThreadReadsItsUsersStores) {
  ::setenv("ZX_CONSOLE_STATE", (dir_path / "console").c_str(), 1);
  ASSERT_TRUE(wts::testing::SetConsole({1u, "alice"}));
  wts::testing::SetSystemPrivilege(true);
  const auto alices = MakeCertificate("Alice CA", kNow - kDay, kNow + kDay);
  AddToStore(stores, me, "ROOT", "1", MakeCertificate("Service CA", kNow - kDay, kNow + kDay));
  AddToStore(stores, "alice", "ROOT", "1", alices);
  std::vector<std::string> seen;
  std::thread([&] {
    wts::HANDLE token = nullptr;
    ASSERT_TRUE(wts::WTSQueryUserToken(1, &token));
    ASSERT_TRUE(wts::ImpersonateLoggedOnUser(token));
    seen = ders_of(build());
    wts::CloseHandle(token);
  }).join();
  wts::testing::SetSystemPrivilege(false);
  ::unsetenv("ZX_CONSOLE_STATE");
  EXPECT_EQ(seen, std::vector<std::string>{alices});
}

}  // namespace
}  // namespace zx::updater::certificate_bundler
