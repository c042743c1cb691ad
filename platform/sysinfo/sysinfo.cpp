#include "platform/sysinfo/sysinfo.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/win32/error.hpp"
#include "platform/wts/wts.hpp"

namespace zx::platform::sysinfo {
namespace {

constexpr DWORD kBufferOverflow = 111;

struct Overrides {
  std::mutex mu;
  std::optional<testing::WindowsVersion> version;  // guarded by mu
  std::optional<std::string> computer;             // guarded by mu
};

Overrides& Set() {
  static Overrides overrides;
  return overrides;
}

// "MAJOR.MINOR" with an optional " server"; the default for anything else.
testing::WindowsVersion VersionFromEnvironment() {
  testing::WindowsVersion version;
  const char* text = ::getenv("ZX_WINDOWS_VERSION");
  if (text == nullptr) return version;
  unsigned major = 0, minor = 0;
  char kind[16] = {};
  int read = std::sscanf(text, "%u.%u %15s", &major, &minor, kind);
  if (read < 2) return version;
  version.major = major;
  version.minor = minor;
  if (read == 3 && std::strcmp(kind, "server") == 0) version.product_type = VER_NT_SERVER;
  return version;
}

BOOL Failed(DWORD code) {
  win32::SetLastError(code);
  return win32::FALSE;
}

}  // namespace

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  if (info == nullptr) return Failed(win32::ERROR_INVALID_PARAMETER);
  DWORD size = info->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) {
    return Failed(win32::ERROR_INSUFFICIENT_BUFFER);
  }
  testing::WindowsVersion version;
  {
    auto& set = Set();
    std::lock_guard lock(set.mu);
    version = set.version ? *set.version : VersionFromEnvironment();
  }
  info->dwMajorVersion = version.major;
  info->dwMinorVersion = version.minor;
  info->dwBuildNumber = version.major >= 10 ? 19045 : 7601;
  info->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
  info->szCSDVersion[0] = '\0';
  if (size == sizeof(OSVERSIONINFOEXA)) {
    auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
    ex->wServicePackMajor = 0;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = version.product_type;
    ex->wReserved = 0;
  }
  return win32::TRUE;
}

BOOL GetComputerNameA(LPSTR buffer, DWORD* size) {
  if (size == nullptr) return Failed(win32::ERROR_INVALID_PARAMETER);
  std::string name;
  {
    auto& set = Set();
    std::lock_guard lock(set.mu);
    if (set.computer) name = *set.computer;
  }
  if (name.empty()) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    name = host;
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (buffer == nullptr || *size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size());
    return Failed(kBufferOverflow);
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return win32::TRUE;
}

BOOL WTSQuerySessionInformationA(HANDLE, DWORD session, WTS_INFO_CLASS info_class, LPSTR* buffer, DWORD* bytes) {
  if (buffer == nullptr || bytes == nullptr || info_class != WTSUserName) {
    return Failed(win32::ERROR_INVALID_PARAMETER);
  }
  auto console = wts::ReadConsoleState();
  if (console.session != session) return Failed(win32::ERROR_INVALID_PARAMETER);
  *bytes = static_cast<DWORD>(console.user.size() + 1);
  *buffer = static_cast<LPSTR>(std::malloc(*bytes));
  if (*buffer == nullptr) return Failed(win32::ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(*buffer, console.user.c_str(), *bytes);
  return win32::TRUE;
}

void WTSFreeMemory(void* memory) { std::free(memory); }

namespace testing {

void SetWindowsVersion(std::optional<WindowsVersion> version) {
  auto& set = Set();
  std::lock_guard lock(set.mu);
  set.version = version;
}

void SetComputerName(std::optional<std::string> name) {
  auto& set = Set();
  std::lock_guard lock(set.mu);
  set.computer = std::move(name);
}

}  // namespace testing
}  // namespace zx::platform::sysinfo
