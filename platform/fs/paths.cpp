#include "platform/fs/paths.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/fs/errors.hpp"

namespace zx::platform::fs {
namespace {

std::mutex g_volumes_mu;
std::map<std::string, std::string>& Volumes() {
  static std::map<std::string, std::string> volumes;
  return volumes;
}

bool IsSep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

std::string VolumeKey(std::string_view volume) {
  std::string key(volume);
  for (auto& c : key) {
    c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

// Length of the volume name at the front of a Windows path: "C:" or "\\server\share".
std::size_t VolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() >= 5 && IsSep(p[0], true) && IsSep(p[1], true) && !IsSep(p[2], true) &&
      p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() && !IsSep(p[n], true)) ++n;
    if (n >= p.size() - 1) return 0;
    ++n;
    if (IsSep(p[n], true)) return 0;
    while (n < p.size() && !IsSep(p[n], true)) ++n;
    return n;
  }
  return 0;
}

// The lexical clean of a path: one separator between elements, no "." elements, ".." applied.
std::string CleanWith(std::string_view path, bool windows) {
  const char sep = windows ? '\\' : '/';
  std::size_t vol_len = windows ? VolumeLen(path) : 0;
  std::string vol(path.substr(0, vol_len));
  if (windows) std::replace(vol.begin(), vol.end(), '/', '\\');
  std::string_view rest = path.substr(vol_len);
  if (rest.empty()) {
    if (vol_len > 2) return vol;  // a network share
    return vol + ".";
  }
  bool rooted = IsSep(rest[0], windows);
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i], windows)) ++i;
    std::size_t j = i;
    while (j < rest.size() && !IsSep(rest[j], windows)) ++j;
    std::string_view elem = rest.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = vol;
  if (rooted) result += sep;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += sep;
    result.append(out[k]);
  }
  if (!rooted && out.empty()) result += ".";
  return result;
}

std::string FoldCase(std::string_view s) {
  utf8proc_uint8_t* folded = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &folded,
                        static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE));
  if (n < 0) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  std::string out(reinterpret_cast<char*>(folded), static_cast<std::size_t>(n));
  std::free(folded);
  return out;
}

bool ValidWindowsName(std::string_view elem) {
  for (unsigned char c : elem) {
    if (c < 0x20) return false;
    switch (c) {
      case '<': case '>': case ':': case '"': case '|': case '?': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

struct NativeParts {
  std::string root;  // Linux folder where the lookup starts ("/" for Linux paths)
  std::vector<std::string> elems;
  bool trailing = false;
};

Result<NativeParts> Split(std::string_view path) {
  NativeParts parts;
  bool windows = !IsNativePath(path);
  parts.trailing = path.size() > 1 && IsSep(path.back(), windows);
  std::string cleaned = CleanWith(path, windows);
  std::string_view rest = cleaned;
  if (!windows) {
    parts.root = cleaned.starts_with('/') ? "/" : ".";
  } else {
    std::string vol = VolumeName(cleaned);
    if (vol.empty()) {
      if (!cleaned.empty() && cleaned[0] == '\\') {
        return fail(MakePathError("open", path, SystemError(kErrorPathNotFound)));
      }
      parts.root = ".";
    } else {
      std::string key = VolumeKey(vol);
      std::string root;
      {
        std::lock_guard lock(g_volumes_mu);
        auto it = Volumes().find(key);
        if (it != Volumes().end()) root = it->second;
      }
      if (root.empty() && vol.size() == 2) {
        std::string env = "ZX_VOLUME_";
        env += static_cast<char>(std::toupper(static_cast<unsigned char>(vol[0])));
        if (const char* v = std::getenv(env.c_str()); v != nullptr) root = v;
      }
      if (root.empty()) {
        auto code = vol.size() > 2 ? kErrorBadNetpath : kErrorPathNotFound;
        return fail(MakePathError("open", path, SystemError(code)));
      }
      parts.root = root;
    }
    rest = std::string_view(cleaned).substr(vol.size());
  }
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i], windows)) ++i;
    std::size_t j = i;
    while (j < rest.size() && !IsSep(rest[j], windows)) ++j;
    std::string elem(rest.substr(i, j - i));
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Clean leaves ".." only at the front of a relative path.
      parts.elems.push_back(elem);
      continue;
    }
    if (windows && !ValidWindowsName(elem)) {
      return fail(MakePathError("open", path, SystemError(kErrorInvalidName)));
    }
    parts.elems.push_back(std::move(elem));
  }
  return parts;
}

std::string AppendElem(const std::string& base, std::string_view elem) {
  if (base == "/") return "/" + std::string(elem);
  return base + "/" + std::string(elem);
}

}  // namespace

void MapVolume(std::string_view volume, std::string native_dir) {
  std::lock_guard lock(g_volumes_mu);
  Volumes()[VolumeKey(volume)] = std::move(native_dir);
}

void UnmapVolume(std::string_view volume) {
  std::lock_guard lock(g_volumes_mu);
  Volumes().erase(VolumeKey(volume));
}

bool IsNativePath(std::string_view path) { return path.starts_with('/'); }

std::string VolumeName(std::string_view path) {
  if (IsNativePath(path)) return {};
  return std::string(path.substr(0, VolumeLen(path)));
}

std::string Clean(std::string_view path) { return CleanWith(path, !IsNativePath(path)); }

std::string Join(std::string_view base, std::string_view elem) {
  if (base.empty()) return Clean(elem);
  if (elem.empty()) return Clean(base);
  std::string joined(base);
  joined += IsNativePath(base) ? '/' : '\\';
  joined.append(elem);
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  bool windows = !IsNativePath(path);
  std::size_t vol_len = windows ? VolumeLen(path) : 0;
  std::size_t i = path.size();
  while (i > vol_len && !IsSep(path[i - 1], windows)) --i;
  std::string dir = CleanWith(path.substr(0, i), windows);
  if (dir == "." && vol_len > 0) return std::string(path.substr(0, vol_len)) + ".";
  return dir;
}

std::string Base(std::string_view path) {
  bool windows = !IsNativePath(path);
  if (path.empty()) return ".";
  while (path.size() > 1 && IsSep(path.back(), windows)) path.remove_suffix(1);
  path.remove_prefix(windows ? VolumeLen(path) : 0);
  std::size_t i = path.size();
  while (i > 0 && !IsSep(path[i - 1], windows)) --i;
  path.remove_prefix(i);
  if (path.empty()) return windows ? "\\" : "/";
  return std::string(path);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return FoldCase(a) == FoldCase(b);
}

Result<std::string> ToNative(std::string_view path) {
  auto parts = Split(path);
  if (!parts) return fail(parts.error());
  std::string out = parts->root;
  for (const auto& e : parts->elems) out = AppendElem(out, e);
  if (parts->trailing && out != "/") out += '/';
  return out;
}

Result<std::string> Resolve(std::string_view path) {
  auto parts = Split(path);
  if (!parts) return fail(parts.error());
  std::string cur = parts->root;
  bool walking = true;
  for (const auto& elem : parts->elems) {
    std::string exact = AppendElem(cur, elem);
    if (!walking || elem == "..") {
      cur = std::move(exact);
      continue;
    }
    struct stat st {};
    if (::lstat(exact.c_str(), &st) == 0) {
      cur = std::move(exact);
      continue;
    }
    if (errno != ENOENT) {
      walking = false;
      cur = std::move(exact);
      continue;
    }
    std::string match;
    if (DIR* d = ::opendir(cur.c_str())) {
      std::string folded = FoldCase(elem);
      while (auto* ent = ::readdir(d)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        if (FoldCase(name) == folded && (match.empty() || name < match)) match = name;
      }
      ::closedir(d);
    }
    if (match.empty()) {
      walking = false;
      cur = std::move(exact);
    } else {
      cur = AppendElem(cur, match);
    }
  }
  if (parts->trailing && cur != "/") cur += '/';
  return cur;
}

}  // namespace zx::platform::fs
