#include "drive/filesync_daemon/util/random.hpp"

#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hex.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"

namespace zx::util {
namespace {

// General-purpose generator for casing and letters, seeded with the time in nanoseconds.
std::mt19937_64& Generator(std::unique_lock<std::mutex>& lock) {
  static std::mutex mu;
  static std::mt19937_64 gen(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  lock = std::unique_lock(mu);
  return gen;
}

}  // namespace

void to_json(nlohmann::json& j, const TestUser& u) {
  j = nlohmann::json{{"name", u.Name}, {"email", u.Email}, {"drive_root_dir", u.DriveRootDir}};
}

void from_json(const nlohmann::json& j, TestUser& u) {
  u.Name = j.value("name", std::string());
  u.Email = j.value("email", std::string());
  u.DriveRootDir = j.value("drive_root_dir", std::string());
}

std::string RandString(std::size_t n, std::string_view userID) {
  std::vector<unsigned char> bytes(n);
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    logging::Entry().WithField("userID", userID).WithField("err", "secure random source failed").Fatal("RandString");
  }
  std::string hex = zx::hex::encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  return hex.substr(0, n);
}

std::string RandomizeCasing(std::string_view s) {
  std::unique_lock<std::mutex> lock;
  auto& gen = Generator(lock);
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    char up = static_cast<char>(std::toupper(c));
    out.push_back((gen() & 1) ? static_cast<char>(std::tolower(static_cast<unsigned char>(up))) : up);
  }
  return out;
}

std::string CaseVariationRandString(std::size_t n) {
  std::string out = RandString(n / 2);
  std::unique_lock<std::mutex> lock;
  auto& gen = Generator(lock);
  std::uniform_int_distribution<int> letter('A', 'Z');
  for (std::size_t i = 0; i < n - n / 2; ++i) out.push_back(static_cast<char>(letter(gen)));
  return out;
}

std::string RandUserID() { return RandomizeCasing(RandString(10) + "@" + std::string(kTestUserIDMailDomain)); }

TestUser NewUser() {
  TestUser u;
  u.Email = CaseVariationRandString(8) + "@" + std::string(kTestAccountMailDomain);
  u.Name = fmt::format("Username_{}", CaseVariationRandString(5));
  return u;
}

zx::Result<TestUser> CreateTestAccount(std::string_view cryptoAddress) {
  TestUser user = NewUser();
  std::string body = nlohmann::json(user).dump();
  std::string url = fmt::format("{}/put/test/account/{}", cryptoAddress, user.Email);
  // Outside the shared client, without a time limit of its own.
  static auto* client = new httpclient::HTTPClient(httpclient::DialAndOverallLimits({}, {}));
  auto answer = client->Do({.method = "PUT",
                            .url = url,
                            .headers = {{"Content-Type", "application/json"}},
                            .body = body,
                            .proxyFromEnvironment = true});
  if (!answer) return zx::fail(answer.error());
  if (answer->status != 200) return zx::fail(fmt::format("http error. status code: {} ", answer->status));
  return user;
}

}  // namespace zx::util
