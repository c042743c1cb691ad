#pragma once

// For tests: a user's Internet Settings values written into the registry stand-in.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.hpp"
#include "platform/win32/wide.hpp"

namespace zx::updater::proxy_manager::testing {

namespace reg = platform::registry;

struct RegistryValue {
  const char* name;
  reg::DWORD type;
  std::string data;
};

inline std::string Utf16Bytes(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}
inline std::string DwordLe(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
inline std::string DwordBe(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A NUL-terminated text value.
inline RegistryValue Text(const char* name, std::u16string_view value, reg::DWORD type = reg::REG_SZ) {
  return {name, type, Utf16Bytes(value) + std::string(2, '\0')};
}
inline RegistryValue Enable(std::string data, reg::DWORD type = reg::REG_DWORD) {
  return {"ProxyEnable", type, std::move(data)};
}

// Replaces the proxy values of the hive below HKEY_USERS.
inline void SetInternetSettings(const std::vector<RegistryValue>& values, const std::string& hive) {
  reg::HKEY users = nullptr;
  ASSERT_EQ(reg::RegOpenKeyExA(reg::HKEY_USERS, hive.c_str(), 0, reg::KEY_ALL_ACCESS, &users), 0);
  reg::HKEY key = nullptr;
  ASSERT_EQ(reg::RegCreateKeyExA(users, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0, nullptr,
                                 0, reg::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  for (const char* name : {"AutoConfigURL", "ProxyEnable", "ProxyServer"}) reg::RegDeleteValueA(key, name);
  // Set wide, as a program that writes UTF-16 values sets them: the bytes go in as they are.
  for (const auto& v : values) {
    const std::u16string name = platform::win32::ToWide(v.name).value_or(std::u16string());
    ASSERT_EQ(reg::RegSetValueExW(key, name.c_str(), 0, v.type, reinterpret_cast<const reg::BYTE*>(v.data.data()),
                                  static_cast<reg::DWORD>(v.data.size())),
              0);
  }
  reg::RegCloseKey(key);
  reg::RegCloseKey(users);
}

}  // namespace zx::updater::proxy_manager::testing
