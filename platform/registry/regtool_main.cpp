// regtool: sets, reads, deletes and lists registry values of the stand-in from the command line,
// so that tests and people can prepare or inspect a machine's registry from outside a program.
//   regtool [--user NAME] [--view 32|64] set KEY NAME TYPE DATA
//   regtool [--user NAME] [--view 32|64] get KEY NAME
//   regtool [--user NAME] [--view 32|64] delete KEY [NAME]
//   regtool [--user NAME] [--view 32|64] dump [KEY]
// KEY begins with its root (HKLM, HKCU, HKCR, HKU or their long names); HKCU is NAME's hive
// with --user, else the caller's. An empty NAME is the key's default value. REG_BINARY data is
// hex, REG_DWORD and REG_QWORD decimal (or 0x hex), REG_MULTI_SZ strings are separated by "\0".

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "platform/registry/identity.hpp"
#include "platform/registry/key_contents.hpp"
#include "platform/registry/registry.hpp"
#include "platform/registry/scoped_key.hpp"

namespace zx::platform::registry {
namespace {

struct Options {
  std::optional<std::string> user;
  REGSAM view = 0;
  std::vector<std::string> args;
};

struct KeyName {
  HKEY root = nullptr;
  std::string root_name;
  std::string sub;
};

constexpr std::pair<std::string_view, std::string_view> kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKCU", "HKEY_CURRENT_USER"}, {"HKCR", "HKEY_CLASSES_ROOT"}, {"HKU", "HKEY_USERS"}};

constexpr std::pair<std::string_view, DWORD> kTypes[] = {
    {"REG_NONE", REG_NONE},   {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY}, {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD}};

HKEY RootHandle(std::string_view long_name) {
  if (long_name == "HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
  if (long_name == "HKEY_CURRENT_USER") return HKEY_CURRENT_USER;
  if (long_name == "HKEY_CLASSES_ROOT") return HKEY_CLASSES_ROOT;
  return HKEY_USERS;
}

std::optional<KeyName> ParseKey(const Options& o, std::string_view text) {
  auto slash = text.find('\\');
  std::string_view root = text.substr(0, slash);
  std::string sub = slash == std::string_view::npos ? "" : std::string(text.substr(slash + 1));
  for (auto [short_name, long_name] : kRoots) {
    if (root != short_name && root != long_name) continue;
    KeyName key{RootHandle(long_name), std::string(long_name), sub};
    if (key.root == HKEY_CURRENT_USER && o.user) {
      key.root = HKEY_USERS;
      key.sub = HiveOfUser(*o.user) + (sub.empty() ? "" : "\\" + sub);
    }
    return key;
  }
  return std::nullopt;
}

std::string TypeName(DWORD type) {
  for (auto [name, value] : kTypes) {
    if (value == type) return std::string(name);
  }
  return fmt::format("0x{:x}", type);
}

std::optional<std::uint64_t> Number(const std::string& text) {
  try {
    std::size_t used = 0;
    auto n = std::stoull(text, &used, 0);
    if (used != text.size()) return std::nullopt;
    return n;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> EncodeData(DWORD type, const std::string& text) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return text + '\0';
    case REG_MULTI_SZ: {
      std::string out;
      std::size_t start = 0;
      while (true) {
        auto end = text.find("\\0", start);
        out += text.substr(start, end - start);
        out += '\0';
        if (end == std::string::npos) break;
        start = end + 2;
      }
      return out + '\0';
    }
    case REG_DWORD:
    case REG_QWORD: {
      auto n = Number(text);
      std::size_t width = type == REG_DWORD ? 4 : 8;
      if (!n || (type == REG_DWORD && *n > 0xFFFFFFFFull)) return std::nullopt;
      std::string out;
      for (std::size_t i = 0; i < width; ++i) out += static_cast<char>((*n >> (8 * i)) & 0xFF);
      return out;
    }
    case REG_BINARY: {
      auto bytes = hex::decode(text);
      if (!bytes) return std::nullopt;
      return *bytes;
    }
    default:
      return std::string();
  }
}

std::string ShowData(DWORD type, const std::string& data) {
  auto number = [&](std::size_t width) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < width && i < data.size(); ++i) n |= std::uint64_t(std::uint8_t(data[i])) << (8 * i);
    return std::to_string(n);
  };
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return data.substr(0, data.find('\0'));
    case REG_MULTI_SZ: {
      std::string out, rest = data;
      while (!rest.empty() && rest.back() == '\0') rest.pop_back();
      for (char c : rest) out += c == '\0' ? std::string("\\0") : std::string(1, c);
      return out;
    }
    case REG_DWORD:
      return number(4);
    case REG_QWORD:
      return number(8);
    default:
      return hex::encode(data);
  }
}

int Failed(std::string_view what, LSTATUS code) {
  fmt::print(stderr, "regtool: {}: error {}\n", what, code);
  return 1;
}

using Handle = ScopedKey;

int Set(const Options& o, const KeyName& k, const std::string& name, const std::string& type_name,
        const std::string& text) {
  std::optional<DWORD> type;
  for (auto [n, value] : kTypes) {
    if (n == type_name) type = value;
  }
  if (!type) return Failed("unknown type " + type_name, 87);
  auto data = EncodeData(*type, text);
  if (!data) return Failed("data does not fit " + type_name, 87);
  Handle h;
  if (auto r = RegCreateKeyExA(k.root, k.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | o.view,
                               nullptr, h.out(), nullptr);
      r != 0) {
    return Failed("create key", r);
  }
  auto r = RegSetValueExA(h.get(), name.c_str(), 0, *type, reinterpret_cast<const BYTE*>(data->data()),
                          static_cast<DWORD>(data->size()));
  return r == 0 ? 0 : Failed("set value", r);
}

LSTATUS ReadValue(HKEY key, const std::string& name, DWORD& type, std::string& data) {
  DWORD size = 0;
  if (auto r = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size); r != 0) return r;
  data.assign(size, '\0');
  return RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
}

int Get(const Options& o, const KeyName& k, const std::string& name) {
  Handle h;
  if (auto r = RegOpenKeyExA(k.root, k.sub.c_str(), 0, KEY_READ | o.view, h.out()); r != 0) return Failed("open key", r);
  DWORD type = 0;
  std::string data;
  if (auto r = ReadValue(h.get(), name, type, data); r != 0) return Failed("read value", r);
  fmt::print("{}\n", ShowData(type, data));
  return 0;
}

int Delete(const Options& o, const KeyName& k, const std::optional<std::string>& name) {
  if (!name) {
    auto r = DeleteTree(k.root, k.sub, o.view);
    return r == 0 ? 0 : Failed("delete key", r);
  }
  Handle h;
  if (auto r = RegOpenKeyExA(k.root, k.sub.c_str(), 0, KEY_SET_VALUE | o.view, h.out()); r != 0) {
    return Failed("open key", r);
  }
  auto r = RegDeleteValueA(h.get(), name->c_str());
  return r == 0 ? 0 : Failed("delete value", r);
}

void DumpKey(HKEY key, const std::string& shown) {
  fmt::print("{}\n", shown);
  for (const auto& value : Values(key)) {
    fmt::print("    {}\t{}\t{}\n", value.name.empty() ? "(Default)" : value.name, TypeName(value.type),
               ShowData(value.type, value.data));
  }
  for (const auto& name : Subkeys(key)) {
    Handle sub;
    if (RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, sub.out()) == 0) DumpKey(sub.get(), shown + "\\" + name);
  }
}

int Dump(const Options& o, const std::optional<KeyName>& k) {
  if (!k) {
    for (auto [short_name, long_name] : kRoots) {
      if (short_name == "HKCR") continue;  // inside HKLM
      auto key = ParseKey(o, long_name);
      if (Dump(o, key) != 0) return 1;
    }
    return 0;
  }
  Handle h;
  if (auto r = RegOpenKeyExA(k->root, k->sub.c_str(), 0, KEY_READ | o.view, h.out()); r != 0) {
    return Failed("open key", r);
  }
  DumpKey(h.get(), k->sub.empty() ? k->root_name : k->root_name + "\\" + k->sub);
  return 0;
}

int Usage() {
  std::fputs(
      "usage: regtool [--user NAME] [--view 32|64] set KEY NAME TYPE DATA\n"
      "       regtool [--user NAME] [--view 32|64] get KEY NAME\n"
      "       regtool [--user NAME] [--view 32|64] delete KEY [NAME]\n"
      "       regtool [--user NAME] [--view 32|64] dump [KEY]\n",
      stderr);
  return 2;
}

int Run(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--user") {
      o.user = argv[i + 1];
    } else if (flag == "--view") {
      std::string_view v = argv[i + 1];
      if (v != "32" && v != "64") return Usage();
      o.view = v == "32" ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    } else {
      break;
    }
  }
  for (; i < argc; ++i) o.args.emplace_back(argv[i]);
  if (o.args.empty()) return Usage();
  const std::string& command = o.args[0];
  std::optional<KeyName> key;
  if (o.args.size() > 1) {
    key = ParseKey(o, o.args[1]);
    if (!key) return Failed("unknown root in " + o.args[1], 87);
  }
  auto n = o.args.size();
  if (command == "set" && n == 5) return Set(o, *key, o.args[2], o.args[3], o.args[4]);
  if (command == "get" && n == 3) return Get(o, *key, o.args[2]);
  if (command == "delete" && (n == 2 || n == 3)) {
    return Delete(o, *key, n == 3 ? std::optional<std::string>(o.args[2]) : std::nullopt);
  }
  if (command == "dump" && n <= 2) return Dump(o, key);
  return Usage();
}

}  // namespace
}  // namespace zx::platform::registry

int main(int argc, char** argv) { return zx::platform::registry::Run(argc, argv); }
