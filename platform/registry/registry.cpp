#include "platform/registry/registry.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/utf8.hpp"
#include "platform/registry/identity.hpp"
#include "platform/registry/tree.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::registry {
namespace {

constexpr LSTATUS kSuccess = 0;
constexpr LSTATUS kFileNotFound = 2;
constexpr LSTATUS kAccessDenied = 5;
constexpr LSTATUS kInvalidHandle = 6;
constexpr LSTATUS kInvalidParameter = 87;
constexpr LSTATUS kBadPathname = 161;
constexpr LSTATUS kMoreData = 234;

constexpr REGSAM kViewBits = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
constexpr REGSAM kChangeRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
const std::string kMachine = "HKEY_LOCAL_MACHINE";
const std::string kUsers = "HKEY_USERS";

struct OpenKey {
  Path path;
  REGSAM access = 0;
  bool user_root = false;  // opened by RegOpenCurrentUser
};

std::atomic<LSTATUS> g_open_root_fault{0};
std::atomic<LSTATUS> g_close_root_fault{0};

struct HandleTable {
  std::mutex mu;
  std::map<std::uintptr_t, OpenKey> open;  // guarded by mu
  std::uintptr_t next = 0x2000;            // guarded by mu
};

HandleTable& Handles() {
  static HandleTable table;
  return table;
}

std::optional<Path> PredefinedPath(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return Path{kMachine};
  if (key == HKEY_USERS) return Path{kUsers};
  if (key == HKEY_CURRENT_USER) return Path{kUsers, CurrentHive()};
  if (key == HKEY_CLASSES_ROOT) return Path{kMachine, "SOFTWARE", "Classes"};
  return std::nullopt;
}

// The key a handle stands for, with its rights; predefined roots carry every right.
std::optional<OpenKey> KeyOf(HKEY key, bool& predefined) {
  predefined = false;
  if (auto path = PredefinedPath(key)) {
    predefined = true;
    return OpenKey{*path, KEY_ALL_ACCESS};
  }
  auto& table = Handles();
  std::lock_guard lock(table.mu);
  auto it = table.open.find(reinterpret_cast<std::uintptr_t>(key));
  if (it == table.open.end()) return std::nullopt;
  return it->second;
}

HKEY NewHandle(OpenKey key) {
  auto& table = Handles();
  std::lock_guard lock(table.mu);
  auto id = table.next;
  table.next += 4;
  table.open.emplace(id, std::move(key));
  return reinterpret_cast<HKEY>(id);
}

// Appends the backslash-separated names of `sub`; one trailing backslash is allowed, as
// Windows allows it.
bool AppendSubKey(Path& path, std::string_view sub) {
  if (!sub.empty() && sub.back() == '\\') sub.remove_suffix(1);
  if (sub.empty()) return true;
  std::size_t start = 0;
  while (true) {
    auto end = sub.find('\\', start);
    auto name = sub.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (name.empty()) return false;
    path.emplace_back(name);
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A 32-bit caller's SOFTWARE below HKEY_LOCAL_MACHINE is SOFTWARE\WOW6432Node.
void ApplyView(Path& path, REGSAM sam) {
  if ((sam & KEY_WOW64_32KEY) == 0 || path.size() < 2 || path[0] != kMachine || !SameName(path[1], "SOFTWARE")) return;
  if (path.size() > 2 && SameName(path[2], "WOW6432Node")) return;
  path.insert(path.begin() + 2, "WOW6432Node");
}

bool Guarded(const Path& path) { return !path.empty() && path[0] == kMachine && !CallerIsAdministrator(); }

// The key at the path; a user's hive exists, with its Software key, as soon as it is asked for.
Key* Reach(Key& root, const Path& path) {
  if (path.size() >= 2 && path[0] == kUsers) {
    Key& users = root.Make(kUsers);
    if (users.Find(path[1]) == nullptr) users.Make(path[1]).Make("Software");
  }
  return Walk(root, path);
}

struct Target {
  OpenKey key;
  bool predefined = false;
};

// The handle's key with `sub` below it, in the caller's view.
LSTATUS Resolve(HKEY handle, const char* sub, REGSAM sam, Target& out) {
  auto key = KeyOf(handle, out.predefined);
  if (!key) return kInvalidHandle;
  out.key = std::move(*key);
  if (sub != nullptr && *sub == '\\') return kBadPathname;
  if (sub != nullptr && !AppendSubKey(out.key.path, sub)) return kBadPathname;
  if (out.predefined) ApplyView(out.key.path, sam);
  return kSuccess;
}

std::optional<std::string> Narrow(LPCWSTR wide) {
  if (wide == nullptr) return std::string();
  return win32::FromWide(wide);
}

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Windows keeps text values in UTF-16, whichever function set them, and the narrow functions
// convert from and to the ANSI code page, here UTF-8: a part that is not UTF-8 becomes U+FFFD,
// as it does there. NULs, the terminator among them, convert like any character.
std::string WideBytesOf(std::string_view narrow) {
  const std::u16string units = win32::ToWide(utf8::Lossy(narrow)).value_or(std::u16string());
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t unit : units) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// An odd last byte is half a unit, which no narrow text holds.
std::string NarrowOf(std::string_view wide_bytes) {
  std::u16string units(wide_bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(wide_bytes[2 * i]) |
                                     (static_cast<unsigned char>(wide_bytes[2 * i + 1]) << 8));
  }
  return win32::FromWideLossy(units);
}

// Copies stored bytes out as RegQueryValueEx does.
LSTATUS CopyOut(const std::string& data, BYTE* out, LPDWORD size) {
  if (out != nullptr && size == nullptr) return kInvalidParameter;
  if (size == nullptr) return kSuccess;
  DWORD room = *size;
  *size = static_cast<DWORD>(data.size());
  if (out == nullptr) return kSuccess;
  if (room < data.size()) return kMoreData;
  std::memcpy(out, data.data(), data.size());
  return kSuccess;
}

LSTATUS CopyName(const std::string& name, LPSTR out, LPDWORD chars) {
  if (out == nullptr || chars == nullptr) return kInvalidParameter;
  if (*chars < name.size() + 1) {
    *chars = static_cast<DWORD>(name.size());
    return kMoreData;
  }
  std::memcpy(out, name.c_str(), name.size() + 1);
  *chars = static_cast<DWORD>(name.size());
  return kSuccess;
}

// How a caller reads and writes text values: through the narrow (A) or the wide (W) functions.
enum class Form { Narrow, Wide };

LSTATUS CopyValueOut(const Value& value, Form form, BYTE* out, LPDWORD size) {
  if (form == Form::Narrow && IsText(value.type)) return CopyOut(NarrowOf(value.data), out, size);
  return CopyOut(value.data, out, size);
}

LSTATUS QueryValue(HKEY hKey, const std::string& name, Form form, LPDWORD type, BYTE* data, LPDWORD size) {
  Target t;
  if (auto r = Resolve(hKey, nullptr, 0, t); r != kSuccess) return r;
  if ((t.key.access & KEY_QUERY_VALUE) == 0) return kAccessDenied;
  return WithTree(false, [&](Key& root, bool&) -> LONG {
    Key* key = Reach(root, t.key.path);
    if (key == nullptr) return ERROR_KEY_DELETED;
    Value* value = key->FindValue(name);
    if (value == nullptr) return kFileNotFound;
    if (type != nullptr) *type = value->type;
    return CopyValueOut(*value, form, data, size);
  });
}

LSTATUS SetValue(HKEY hKey, const std::string& name, Form form, DWORD type, const BYTE* data, DWORD size) {
  if (data == nullptr && size != 0) return kInvalidParameter;
  Target t;
  if (auto r = Resolve(hKey, nullptr, 0, t); r != kSuccess) return r;
  if ((t.key.access & KEY_SET_VALUE) == 0 || Guarded(t.key.path)) return kAccessDenied;
  std::string bytes(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);
  if (form == Form::Narrow && IsText(type)) bytes = WideBytesOf(bytes);
  return WithTree(true, [&](Key& root, bool& changed) -> LONG {
    Key* key = Reach(root, t.key.path);
    if (key == nullptr) return ERROR_KEY_DELETED;
    if (Value* value = key->FindValue(name)) {
      value->type = type;
      value->data = std::move(bytes);
    } else {
      key->values.push_back({name, type, std::move(bytes)});
    }
    changed = true;
    return kSuccess;
  });
}

LSTATUS DeleteValue(HKEY hKey, const std::string& name) {
  Target t;
  if (auto r = Resolve(hKey, nullptr, 0, t); r != kSuccess) return r;
  if ((t.key.access & KEY_SET_VALUE) == 0 || Guarded(t.key.path)) return kAccessDenied;
  return WithTree(true, [&](Key& root, bool& changed) -> LONG {
    Key* key = Reach(root, t.key.path);
    if (key == nullptr) return ERROR_KEY_DELETED;
    auto it = std::find_if(key->values.begin(), key->values.end(),
                           [&](const Value& v) { return SameName(v.name, name); });
    if (it == key->values.end()) return kFileNotFound;
    key->values.erase(it);
    changed = true;
    return kSuccess;
  });
}

LSTATUS DeleteKey(HKEY hKey, const char* sub) {
  Target t;
  if (auto r = Resolve(hKey, sub, 0, t); r != kSuccess) return r;
  const Path& path = t.key.path;
  // The roots and the users' hives are not keys that can go.
  if (path.size() < 2 || (path[0] == kUsers && path.size() < 3) || Guarded(path)) return kAccessDenied;
  return WithTree(true, [&](Key& root, bool& changed) -> LONG {
    Key* parent = Reach(root, Path(path.begin(), path.end() - 1));
    Key* key = parent == nullptr ? nullptr : parent->Find(path.back());
    if (key == nullptr) return kFileNotFound;
    if (!key->subkeys.empty()) return kAccessDenied;
    parent->subkeys.erase(parent->subkeys.begin() + (key - parent->subkeys.data()));
    changed = true;
    return kSuccess;
  });
}

LSTATUS OpenKeyAt(HKEY hKey, const char* sub, REGSAM sam, PHKEY result) {
  if (result == nullptr) return kInvalidParameter;
  *result = nullptr;
  Target t;
  if (auto r = Resolve(hKey, sub, sam, t); r != kSuccess) return r;
  REGSAM access = sam & ~kViewBits;
  if ((access & kChangeRights) != 0 && Guarded(t.key.path)) return kAccessDenied;
  LSTATUS found = WithTree(false, [&](Key& root, bool&) -> LONG {
    return Reach(root, t.key.path) == nullptr ? kFileNotFound : kSuccess;
  });
  if (found != kSuccess) return found;
  *result = NewHandle({t.key.path, access});
  return kSuccess;
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return OpenKeyAt(hKey, lpSubKey, samDesired, phkResult);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  auto sub = Narrow(lpSubKey);
  if (!sub) return kInvalidParameter;
  return OpenKeyAt(hKey, sub->c_str(), samDesired, phkResult);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (phkResult == nullptr || lpSubKey == nullptr) return kInvalidParameter;
  *phkResult = nullptr;
  Target t;
  if (auto r = Resolve(hKey, lpSubKey, samDesired, t); r != kSuccess) return r;
  REGSAM access = samDesired & ~kViewBits;
  if ((access & kChangeRights) != 0 && Guarded(t.key.path)) return kAccessDenied;
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  LSTATUS made = WithTree(true, [&](Key& root, bool& changed) -> LONG {
    if (Reach(root, t.key.path) != nullptr) return kSuccess;
    if ((t.key.access & KEY_CREATE_SUB_KEY) == 0 || Guarded(t.key.path)) return kAccessDenied;
    Key* at = &root;
    for (const auto& name : t.key.path) at = &at->Make(name);
    changed = true;
    disposition = REG_CREATED_NEW_KEY;
    return kSuccess;
  });
  if (made != kSuccess) return made;
  if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
  *phkResult = NewHandle({t.key.path, access});
  return kSuccess;
}

LSTATUS RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult) {
  if (phkResult == nullptr) return kInvalidParameter;
  if (auto fault = g_open_root_fault.load()) return fault;
  *phkResult = NewHandle({Path{kUsers, CurrentHive()}, samDesired & ~kViewBits, true});
  return kSuccess;
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (PredefinedPath(hKey)) return kSuccess;
  auto& table = Handles();
  std::lock_guard lock(table.mu);
  auto it = table.open.find(reinterpret_cast<std::uintptr_t>(hKey));
  if (it == table.open.end()) return kInvalidHandle;
  if (auto fault = g_close_root_fault.load(); fault != 0 && it->second.user_root) return fault;
  table.open.erase(it);
  return kSuccess;
}

namespace testing {
void SetCurrentUserRootFaults(LSTATUS open, LSTATUS close) {
  g_open_root_fault = open;
  g_close_root_fault = close;
}
}  // namespace testing

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, BYTE* lpData, LPDWORD lpcbData) {
  return QueryValue(hKey, lpValueName == nullptr ? "" : lpValueName, Form::Narrow, lpType, lpData, lpcbData);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, BYTE* lpData, LPDWORD lpcbData) {
  auto name = Narrow(lpValueName);
  if (!name) return kInvalidParameter;
  return QueryValue(hKey, *name, Form::Wide, lpType, lpData, lpcbData);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  return SetValue(hKey, lpValueName == nullptr ? "" : lpValueName, Form::Narrow, dwType, lpData, cbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  auto name = Narrow(lpValueName);
  if (!name) return kInvalidParameter;
  return SetValue(hKey, *name, Form::Wide, dwType, lpData, cbData);
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime) {
  Target t;
  if (auto r = Resolve(hKey, nullptr, 0, t); r != kSuccess) return r;
  if ((t.key.access & KEY_QUERY_VALUE) == 0) return kAccessDenied;
  return WithTree(false, [&](Key& root, bool&) -> LONG {
    Key* key = Reach(root, t.key.path);
    if (key == nullptr) return ERROR_KEY_DELETED;
    DWORD max_sub = 0, max_name = 0, max_data = 0;
    for (const auto& k : key->subkeys) max_sub = std::max(max_sub, static_cast<DWORD>(k.name.size()));
    for (const auto& v : key->values) {
      max_name = std::max(max_name, static_cast<DWORD>(v.name.size()));
      max_data = std::max(max_data, static_cast<DWORD>(v.data.size()));
    }
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) *lpClass = '\0';
    if (lpcchClass != nullptr) *lpcchClass = 0;
    if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(key->subkeys.size());
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = max_sub;
    if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
    if (lpcValues != nullptr) *lpcValues = static_cast<DWORD>(key->values.size());
    if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = max_name;
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = max_data;
    if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
    return kSuccess;
  });
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR, LPDWORD,
                      FILETIME*) {
  Target t;
  if (auto r = Resolve(hKey, nullptr, 0, t); r != kSuccess) return r;
  if ((t.key.access & KEY_ENUMERATE_SUB_KEYS) == 0) return kAccessDenied;
  return WithTree(false, [&](Key& root, bool&) -> LONG {
    Key* key = Reach(root, t.key.path);
    if (key == nullptr) return ERROR_KEY_DELETED;
    if (dwIndex >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    return CopyName(key->subkeys[dwIndex].name, lpName, lpcchName);
  });
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD, LPDWORD lpType,
                      BYTE* lpData, LPDWORD lpcbData) {
  Target t;
  if (auto r = Resolve(hKey, nullptr, 0, t); r != kSuccess) return r;
  if ((t.key.access & KEY_QUERY_VALUE) == 0) return kAccessDenied;
  return WithTree(false, [&](Key& root, bool&) -> LONG {
    Key* key = Reach(root, t.key.path);
    if (key == nullptr) return ERROR_KEY_DELETED;
    if (dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& value = key->values[dwIndex];
    if (auto r = CopyName(value.name, lpValueName, lpcchValueName); r != kSuccess) return r;
    if (lpType != nullptr) *lpType = value.type;
    return CopyValueOut(value, Form::Narrow, lpData, lpcbData);
  });
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  return DeleteValue(hKey, lpValueName == nullptr ? "" : lpValueName);
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  auto name = Narrow(lpValueName);
  if (!name) return kInvalidParameter;
  return DeleteValue(hKey, *name);
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (lpSubKey == nullptr) return kInvalidParameter;
  return DeleteKey(hKey, lpSubKey);
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (lpSubKey == nullptr) return kInvalidParameter;
  auto sub = Narrow(lpSubKey);
  if (!sub) return kInvalidParameter;
  return DeleteKey(hKey, sub->c_str());
}

}  // namespace zx::platform::registry
