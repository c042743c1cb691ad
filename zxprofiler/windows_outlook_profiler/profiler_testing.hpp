#pragma once

// For the tool's tests: what its messages were and a registry of the test's own.

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "platform/dataprotect/crypt32.hpp"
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

}  // namespace zx::zxprofiler::windows_outlook_profiler
