/*
 * Keeps a process-wide registry of named export tables and answers module and procedure lookups
 * from it. RegisterSystemLibrary fills the registry, LoadLibraryExW turns a name into a handle,
 * and GetProcAddress and FreeLibrary check that handle against the registered entries. A library
 * must therefore be registered before it can be loaded. Lookups and changes take the registry's
 * one mutex; GetModuleFileNameA stands apart and asks Linux for the executable's path.
 */
#include "platform/win32/library.hpp"

#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/testing.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::win32 {
namespace {

struct Library {
  std::string name;  // as registered
  std::vector<Export> exports;
};

struct Libraries {
  std::mutex mu;
  // Keyed by the lower-cased name; the libraries live as long as the process, so handles stay valid.
  std::map<std::string, std::unique_ptr<Library>> by_name;
  // Pairs of lower-cased library name and procedure name; the procedure part is compared with its
  // case intact.
  std::set<std::pair<std::string, std::string>> hidden;
};

// Built on first use, so registrars that run during static initialisation find it ready whatever
// their order. It is never deleted, which keeps handles usable during exit too.
Libraries& Registry() {
  static Libraries* libraries = new Libraries;
  return *libraries;
}

// A name that cannot be converted yields the empty key.
std::string Key(std::u16string_view name) {
  auto utf8 = FromWide(name);
  return utf8 ? utf8::ToLower(*utf8) : std::string();
}

}  // namespace

void RegisterSystemLibrary(std::u16string_view name, std::span<const Export> exports) {
  auto& reg = Registry();
  std::lock_guard lock(reg.mu);
  auto& lib = reg.by_name[Key(name)];
  if (!lib) lib = std::make_unique<Library>(Library{*FromWide(name), {}});
  // A second registration under the same name adds to the first. Lookup takes the first match, so
  // for a duplicated procedure the earlier entry wins.
  lib->exports.insert(lib->exports.end(), exports.begin(), exports.end());
}

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD dwFlags) {
  if (lpLibFileName == nullptr || (dwFlags & LOAD_LIBRARY_SEARCH_SYSTEM32) == 0) {
    // Without the flag the search path would be consulted, which is how a planted library gets
    // loaded: nothing but the system folder is served.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto& reg = Registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.by_name.find(Key(lpLibFileName));
  if (it == reg.by_name.end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(it->second.get());
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  auto& reg = Registry();
  std::lock_guard lock(reg.mu);
  for (const auto& [key, lib] : reg.by_name) {
    // The handle is only compared with known addresses, never dereferenced, so a null or stale one
    // ends in the not-found error below.
    if (reinterpret_cast<HMODULE>(lib.get()) != hModule || lpProcName == nullptr) continue;
    if (reg.hidden.contains({key, lpProcName})) break;
    auto e = std::find_if(lib->exports.begin(), lib->exports.end(),
                          [&](const Export& x) { return x.name == lpProcName; });
    if (e == lib->exports.end()) break;
    return e->address;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

// Loads are not counted and nothing is unloaded: a known handle stays usable after this call.
BOOL FreeLibrary(HMODULE hLibModule) {
  auto& reg = Registry();
  std::lock_guard lock(reg.mu);
  for (const auto& [key, lib] : reg.by_name) {
    if (reinterpret_cast<HMODULE>(lib.get()) == hLibModule) return TRUE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  if (hModule != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  char path[4096];
  auto n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
  }
  if (lpFilename == nullptr || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // readlink adds no NUL, so the length comes from its return value alone.
  auto length = static_cast<DWORD>(n);
  // Equality counts as too small because the NUL needs room: a 10-character path with nSize 10 is
  // cut to 9 characters plus the NUL, and 10 is returned.
  if (length >= nSize) {
    std::memcpy(lpFilename, path, nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, path, length);
  lpFilename[length] = '\0';
  SetLastError(ERROR_SUCCESS);
  return length;
}

namespace testing {

void HideExport(std::u16string_view library, std::string_view name) {
  auto& reg = Registry();
  std::lock_guard lock(reg.mu);
  reg.hidden.emplace(Key(library), std::string(name));
}

void ShowAllExports() {
  auto& reg = Registry();
  std::lock_guard lock(reg.mu);
  reg.hidden.clear();
}

}  // namespace testing
}  // namespace zx::platform::win32
