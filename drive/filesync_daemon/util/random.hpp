#pragma once

// Random texts for trace ids and test accounts, and the creation of test accounts in the local
// crypto service of the test modes.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace zx::util {

// Mail domains of random test user ids and of test accounts; deployment settings.
inline constexpr std::string_view kTestUserIDMailDomain = "users.zembrix-test.dev";
inline constexpr std::string_view kTestAccountMailDomain = "accounts.zembrix-test.dev";

inline constexpr std::string_view TestCryptoServerAddress = "http://127.0.0.1:2002";

struct TestUser {
  std::string Name;          // JSON "name"
  std::string Email;         // JSON "email"
  std::string DriveRootDir;  // JSON "drive_root_dir"
};
void to_json(nlohmann::json& j, const TestUser& u);
void from_json(const nlohmann::json& j, TestUser& u);

// n random lower-case hexadecimal digits from the system's secure random source; a failing
// source ends the process (the user id names the user in that record).
std::string RandString(std::size_t n, std::string_view userID = "");
// Each character upper- or lower-cased at random.
std::string RandomizeCasing(std::string_view s);
// RandString(n / 2) followed by n - n / 2 random capital letters.
std::string CaseVariationRandString(std::size_t n);
std::string RandUserID();
TestUser NewUser();

// Creates a test account in the local crypto service at `cryptoAddress`.
zx::Result<TestUser> CreateTestAccount(std::string_view cryptoAddress = TestCryptoServerAddress);

}  // namespace zx::util
