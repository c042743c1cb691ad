#pragma once

// For the tool's tests: what its messages were and a registry of the test's own.

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "platform/dataprotect/crypt32.hpp"
#include "platform/mapi/testing.hpp"
#include "platform/registry/key_contents.hpp"
#include "platform/registry/registry.hpp"
#include "platform/registry/scoped_key.hpp"
#include "platform/registry/testing.hpp"
#include "platform/win32/local_memory.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

// The messages written to standard error since CaptureStderr. The test binary's processes run
// side by side and share one log beside it, which each opens for itself alone, as the tool
// does: the log's own complaints about that are left out.
inline std::string CapturedMessages() {
  std::string captured = ::testing::internal::GetCapturedStderr(), messages;
  std::size_t at = 0;
  while (at < captured.size()) {
    auto end = captured.find('\n', at);
    std::string line = captured.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    at = end == std::string::npos ? captured.size() : end + 1;
    bool complaint = line.starts_with("Failed to open log file: ") || line.starts_with("Last Error: ") ||
                     line == "Not writing to log!\n";
    if (!complaint) messages += line;
  }
  return messages;
}

// What the operation logged.
template <typename Operation>
std::string Logged(Operation&& operation) {
  ::testing::internal::CaptureStderr();
  operation();
  return CapturedMessages();
}

// What a protected value's blob (after its 0x02) holds for the calling thread's identity.
inline std::optional<std::string> Unprotected(const std::string& blob) {
  namespace dp = platform::dataprotect;
  dp::DATA_BLOB in{static_cast<dp::DWORD>(blob.size()), reinterpret_cast<dp::BYTE*>(const_cast<char*>(blob.data()))};
  dp::DATA_BLOB out{};
  if (!dp::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return std::nullopt;
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  platform::win32::LocalFree(out.pbData);
  return plain;
}

// A registry of the test's own that regtool and other processes share, and the user's local
// application data, where the keys of protected values live.
class RegistryFixture : public ::testing::Test {
 protected:
  RegistryFixture() { ::setenv("LOCALAPPDATA", (registry_.dir() / "appdata").c_str(), 1); }
  ~RegistryFixture() override { ::unsetenv("LOCALAPPDATA"); }

  static std::string Regtool(std::vector<std::string> args) {
    args.insert(args.begin(), ZX_REGTOOL);
    return platform::registry::testing::RunTool(args);
  }

  platform::registry::testing::TestRegistry registry_;
  const testing::TestDir& dir_ = registry_.dir();
};

// A value as the registry keeps it.
using StoredValue = platform::registry::Value;

// The registry of the test, read and written in this process, with Outlook of a version
// installed and the messaging stand-in checked for balance after every test: each
// initialisation matched, each row set freed, each object released.
class MailProfileFixture : public RegistryFixture {
 protected:
  using HKEY = platform::registry::HKEY;

  void SetUp() override {
    platform::mapi::testing::Reset();
    Outlook(16);
  }
  void TearDown() override {
    EXPECT_EQ(platform::mapi::testing::InitializeDepth(), 0);
    EXPECT_EQ(platform::mapi::testing::RowSetsOutstanding(), 0);
    EXPECT_EQ(platform::mapi::testing::ObjectsAlive(), 0);
    platform::mapi::testing::Reset();
  }

  static void Outlook(int version) {
    Set(platform::registry::HKEY_CLASSES_ROOT, "Outlook.Application\\CurVer",
        {"", platform::registry::REG_SZ, "Outlook.Application." + std::to_string(version) + '\0'});
  }
  static void Set(HKEY root, const std::string& path, const StoredValue& value) {
    namespace reg = platform::registry;
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, reg::KEY_WRITE, nullptr, &key, nullptr), 0)
        << path;
    reg::RegSetValueExA(key, value.name.c_str(), 0, value.type, reinterpret_cast<const reg::BYTE*>(value.data.data()),
                        static_cast<reg::DWORD>(value.data.size()));
    reg::RegCloseKey(key);
  }
  // Below HKEY_CURRENT_USER unless told otherwise; none when the key or the value is missing.
  static std::optional<StoredValue> Get(const std::string& path, const std::string& name,
                                        HKEY root = platform::registry::HKEY_CURRENT_USER) {
    for (auto& value : Values(path, root)) {
      if (value.name == name) return value;
    }
    return std::nullopt;
  }
  // Every value of the key in the order in which it was first set.
  static std::vector<StoredValue> Values(const std::string& path, HKEY root = platform::registry::HKEY_CURRENT_USER) {
    namespace reg = platform::registry;
    reg::ScopedKey key;
    if (reg::RegOpenKeyExA(root, path.c_str(), 0, reg::KEY_READ, key.out()) != 0) return {};
    return reg::Values(key.get());
  }
  static std::vector<std::string> Subkeys(const std::string& path) {
    namespace reg = platform::registry;
    reg::ScopedKey key;
    if (reg::RegOpenKeyExA(reg::HKEY_CURRENT_USER, path.c_str(), 0, reg::KEY_READ, key.out()) != 0) return {};
    return reg::Subkeys(key.get());
  }
};

// Little-endian bytes of a number, and UTF-16LE bytes of an ASCII text with its NUL.
inline std::string Dword(platform::registry::DWORD n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
          static_cast<char>(n >> 24)};
}
inline std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out + std::string(2, '\0');
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
