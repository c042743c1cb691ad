#include "zxprofiler/windows_outlook_profiler/user_files.hpp"

#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/fs/fs.hpp"
#include "platform/win32/environment.hpp"
#include "zxprofiler/windows_outlook_profiler/ascii_case.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace fs = platform::fs;

std::optional<std::string> UserProfileFolder() {
  char expanded[2048];
  auto size = platform::win32::ExpandEnvironmentStringsA("%USERPROFILE%", expanded, sizeof expanded);
  if (size == 0 || size > sizeof expanded || std::string(expanded) == "%USERPROFILE%" || *expanded == '\0') {
    return std::nullopt;
  }
  return std::string(expanded);
}

// The Linux path with every link on the way followed.
std::optional<std::string> RealPath(const std::string& path) {
  auto native = fs::Resolve(path);
  if (!native) return std::nullopt;
  char real[PATH_MAX];
  if (::realpath(native->c_str(), real) == nullptr) return std::nullopt;
  return std::string(real);
}

bool EndsWithDataFileType(const std::string& path) {
  if (path.size() < 4) return false;
  std::string_view ending(path.data() + path.size() - 4, 4);
  return EqualsIgnoringAsciiCase(ending, ".pst") || EqualsIgnoringAsciiCase(ending, ".ost");
}

}  // namespace

bool IsUsersDataFile(const std::string& path) {
  if (!EndsWithDataFileType(path)) return false;
  auto info = fs::Lstat(path);
  if (!info || !S_ISREG(info->mode)) return false;
  auto profile = UserProfileFolder();
  if (!profile) return false;
  auto real_profile = RealPath(*profile);
  auto real_file = RealPath(path);
  return real_profile && real_file && real_file->starts_with(*real_profile + "/");
}

bool IsOnePathElement(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return false;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '/' || c == ':' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
