#include "platform/registry/key_contents.hpp"

#include "platform/registry/scoped_key.hpp"

namespace zx::platform::registry {
namespace {

// The longest names the registry allows, with their NUL.
constexpr DWORD kKeyNameChars = 256;
constexpr DWORD kValueNameChars = 16384;

}  // namespace

std::vector<std::string> Subkeys(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[kKeyNameChars];
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
    names.emplace_back(name, chars);
  }
  return names;
}

std::vector<Value> Values(HKEY key) {
  std::vector<Value> values;
  std::string name(kValueNameChars, '\0');
  for (DWORD i = 0;; ++i) {
    DWORD chars = kValueNameChars, type = 0, size = 0;
    if (RegEnumValueA(key, i, name.data(), &chars, nullptr, &type, nullptr, &size) != 0) break;
    std::string data(size, '\0');
    chars = kValueNameChars;
    if (RegEnumValueA(key, i, name.data(), &chars, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        0) {
      break;
    }
    data.resize(size);
    values.push_back({name.substr(0, chars), type, std::move(data)});
  }
  return values;
}

LSTATUS DeleteTree(HKEY parent, const std::string& sub, REGSAM view) {
  {
    ScopedKey key;
    if (auto r = RegOpenKeyExA(parent, sub.c_str(), 0, KEY_READ | view, key.out()); r != 0) return r;
    // Always the first: each one deleted moves the next into its place.
    while (true) {
      char name[kKeyNameChars];
      DWORD chars = sizeof name;
      if (RegEnumKeyExA(key.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
      if (auto r = DeleteTree(key.get(), std::string(name, chars)); r != 0) return r;
    }
  }
  if (view == 0) return RegDeleteKeyA(parent, sub.c_str());
  // A view applies on opening: delete through the opened parent.
  auto cut = sub.rfind('\\');
  if (cut == std::string::npos) return RegDeleteKeyA(parent, sub.c_str());
  ScopedKey up;
  if (auto r = RegOpenKeyExA(parent, sub.substr(0, cut).c_str(), 0, KEY_READ | view, up.out()); r != 0) return r;
  return RegDeleteKeyA(up.get(), sub.substr(cut + 1).c_str());
}

}  // namespace zx::platform::registry
