#include "platform/registry/tree.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/hex.hpp"
#include "platform/fs/paths.hpp"
#include "platform/fs/state_file.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::registry {
namespace {

using nlohmann::json;

// Windows orders key names by their upper-case form.
bool NameBefore(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
  });
}

json ToJson(const Key& key) {
  json values = json::array();
  for (const auto& v : key.values) values.push_back({{"name", v.name}, {"type", v.type}, {"data", hex::encode(v.data)}});
  json keys = json::array();
  for (const auto& k : key.subkeys) keys.push_back(ToJson(k));
  return {{"name", key.name}, {"values", values}, {"keys", keys}};
}

std::optional<Key> FromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Key key;
  key.name = j.value("name", "");
  for (const auto& v : j.value("values", json::array())) {
    if (!v.is_object()) return std::nullopt;
    auto data = hex::decode(v.value("data", ""));
    if (!data) return std::nullopt;
    key.values.push_back({v.value("name", ""), v.value("type", 0u), *data});
  }
  for (const auto& k : j.value("keys", json::array())) {
    auto sub = FromJson(k);
    if (!sub) return std::nullopt;
    key.subkeys.push_back(std::move(*sub));
  }
  return key;
}

Key EmptyRoot() {
  Key root;
  root.Make("HKEY_LOCAL_MACHINE").Make("SOFTWARE").Make("Classes");
  root.Make("HKEY_USERS");
  return root;
}

std::optional<std::string> TreeFile() {
  if (const char* named = ::getenv("ZX_REGISTRY_FILE"); named != nullptr && *named != '\0') return named;
  if (const char* dir = ::getenv("ZX_WINDOWS_STATE_DIR"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/registry";
  }
  return std::nullopt;
}

// A damaged or missing file reads as an empty registry, as a fresh machine's would.
Key Load(const std::string& file) {
  std::ifstream in(file);
  if (!in) return EmptyRoot();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = json::parse(text, nullptr, false);
  try {
    auto root = FromJson(j);
    return root ? std::move(*root) : EmptyRoot();
  } catch (const json::exception&) {
    return EmptyRoot();
  }
}

bool Save(const std::string& file, const Key& root) {
  return fs::ReplaceStateFile(file, ToJson(root).dump(1) + "\n").has_value();
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) { return fs::EqualFold(a, b); }

Key* Key::Find(std::string_view sub) {
  for (auto& k : subkeys) {
    if (SameName(k.name, sub)) return &k;
  }
  return nullptr;
}

Key& Key::Make(std::string_view sub) {
  if (Key* found = Find(sub)) return *found;
  auto at = std::find_if(subkeys.begin(), subkeys.end(), [&](const Key& k) { return NameBefore(sub, k.name); });
  Key made;
  made.name = std::string(sub);
  return *subkeys.insert(at, std::move(made));
}

Value* Key::FindValue(std::string_view value_name) {
  for (auto& v : values) {
    if (SameName(v.name, value_name)) return &v;
  }
  return nullptr;
}

Key* Walk(Key& root, const Path& path) {
  Key* at = &root;
  for (const auto& name : path) {
    at = at->Find(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

win32::LONG WithTree(bool changes, const std::function<win32::LONG(Key& root, bool& changed)>& act) {
  static std::mutex mu;
  static Key memory = EmptyRoot();
  std::lock_guard lock(mu);
  bool changed = false;
  auto file = TreeFile();
  if (!file) return act(memory, changed);
  fs::StateFileLock file_lock(*file + ".lock", changes);
  if (!file_lock.held()) return static_cast<win32::LONG>(win32::ERROR_ACCESS_DENIED);
  Key root = Load(*file);
  win32::LONG result = act(root, changed);
  if (changes && changed && !Save(*file, root)) return static_cast<win32::LONG>(win32::ERROR_ACCESS_DENIED);
  return result;
}

}  // namespace zx::platform::registry
