#pragma once

// For tests: a local server program registered for a class, as an installer registers it, and
// the server that activation started for a test, found by the socket its environment names
// (each test's state folder is its own), so that the test can end it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/com/com.hpp"
#include "platform/registry/registry.hpp"
#include "platform/win32/guid_text.hpp"

namespace zx::platform::com::testing {

// LocalServer32 of the class in the current user's classes; false when it cannot be written.
inline bool RegisterLocalServer(const CLSID& clsid, const std::string& program) {
  namespace reg = registry;
  reg::HKEY key = nullptr;
  const std::string path = "Software\\Classes\\CLSID\\" + win32::GUIDToString(clsid) + "\\LocalServer32";
  if (reg::RegCreateKeyExA(reg::HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, reg::KEY_ALL_ACCESS, nullptr, &key,
                           nullptr) != 0) {
    return false;
  }
  const std::string quoted = "\"" + program + "\"";
  const bool set = reg::RegSetValueExA(key, "", 0, reg::REG_SZ, reinterpret_cast<const win32::BYTE*>(quoted.c_str()),
                                       static_cast<win32::DWORD>(quoted.size() + 1)) == 0;
  reg::RegCloseKey(key);
  return set;
}

// The process id, or -1 when no such process runs.
inline int ActivatedServerPid(const std::string& socket) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream env(entry.path() / "environ");
    std::string text((std::istreambuf_iterator<char>(env)), {});
    if (text.find("ZX_COM_SERVER_SOCKET=" + socket + '\0') != std::string::npos) {
      try {
        return std::stoi(entry.path().filename().string());
      } catch (const std::exception&) {
        continue;
      }
    }
  }
  return -1;
}

}  // namespace zx::platform::com::testing
