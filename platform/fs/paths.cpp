/*
 * Turns Windows or Linux path text into the Linux path to use on this machine. Split cleans the
 * text, picks the Linux folder the volume stands for and cuts the rest into elements; ToNative
 * joins those as spelled, while Resolve also asks the disk for the spelling that exists there. The
 * volume map is shared between threads under one mutex, and Split copies the folder out while
 * holding it. The text helpers below choose Windows or Linux rules by the leading "/" alone and
 * touch no disk.
 */
#include "platform/fs/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "common/winpath.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/folder_names.hpp"

namespace zx::platform::fs {
namespace {

std::mutex g_volumes_mu;
// A function-local static is built on first use, so a mapping made during another file's static
// initialisation finds a live map. Callers hold g_volumes_mu.
std::map<std::string, std::string>& Volumes() {
  static std::map<std::string, std::string> volumes;
  return volumes;
}

bool IsSep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// Makes spellings of one volume meet in one map entry: "//Server/Share" and "\\server\share" give
// the same key. The cast to unsigned char is needed because tolower is undefined for negative
// values.
std::string VolumeKey(std::string_view volume) {
  std::string key(volume);
  for (auto& c : key) {
    c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

// The lexical clean of a Linux path: one separator between elements, no "." elements, ".."
// applied.
std::string CleanNative(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." takes back the element before it. "a/../../b" drops "a", keeps the second ".." and
      // ends as "../b"; below "/" there is nothing to climb to, so "/../b" becomes "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result.append(out[k]);
  }
  if (result.empty()) result = ".";
  return result;
}

// The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass; as negative chars they
// would fall below 0x20 and be refused.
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

// A path taken apart: the elements are views of `cleaned`, so the parts are filled in place and
// never copied or moved.
struct NativeParts {
  NativeParts() = default;
  // A copy's views would still point into the source's text, and so could a move's, since a short
  // string is stored inside the object itself.
  NativeParts(const NativeParts&) = delete;
  NativeParts& operator=(const NativeParts&) = delete;

  std::string cleaned;
  std::string root;  // Linux folder where the lookup starts ("/" for Linux paths)
  std::vector<std::string_view> elems;
  // Read from the path before cleaning, since CleanNative drops a closing separator.
  bool trailing = false;

  // A bound on the length of the Linux path the parts make, so that it is built in one allocation.
  std::size_t NativeSize() const { return root.size() + cleaned.size() + 2; }
};

// C:\Windows holds the stand-in system programs and libraries, which live apart from the folder
// the volume C: is mapped to, so that tests and the stack can give every program the same ones.
bool MapSystemFolder(std::string_view path, NativeParts& parts) {
  const char* system_root = std::getenv("ZX_SYSTEM_ROOT");
  if (system_root == nullptr || *system_root == '\0' || parts.elems.empty()) return false;
  if (VolumeKey(winpath::volume_name(path)) != "c:" || !winpath::equal(parts.elems[0], "Windows")) {
    return false;
  }
  // With ZX_SYSTEM_ROOT=/opt/sys, "C:\Windows\System32\a.dll" becomes root "/opt/sys" with the
  // elements "System32" and "a.dll".
  parts.root = system_root;
  parts.elems.erase(parts.elems.begin());
  return true;
}

Status Split(std::string_view path, NativeParts& parts) {
  // An unmapped volume is only noted here and reported at the end: MapSystemFolder may still
  // supply a root for C:, and a refused name takes precedence over it.
  std::uint32_t unmapped = 0;
  bool windows = !IsNativePath(path);
  parts.trailing = path.size() > 1 && IsSep(path.back(), windows);
  parts.cleaned = windows ? winpath::clean(path) : CleanNative(path);
  std::string_view rest = parts.cleaned;
  if (!windows) {
    parts.root = rest.starts_with('/') ? "/" : ".";
  } else {
    const std::string_view vol = winpath::volume_name(rest);
    if (vol.empty()) {
      // A leading separator without a volume names no drive, so the path fails instead of landing
      // in the working folder.
      if (!rest.empty() && rest[0] == '\\') {
        return fail(MakePathError("open", path, SystemError(kErrorPathNotFound)));
      }
      parts.root = ".";
    } else {
      const std::string key = VolumeKey(vol);
      {
        std::lock_guard lock(g_volumes_mu);
        auto it = Volumes().find(key);
        if (it != Volumes().end()) parts.root = it->second;
      }
      // A mapping wins over the environment, which is asked for drive letters only: "d:" reads
      // ZX_VOLUME_D. An empty folder from either counts as no mapping.
      if (parts.root.empty() && vol.size() == 2) {
        std::string env = "ZX_VOLUME_";
        env += static_cast<char>(std::toupper(static_cast<unsigned char>(vol[0])));
        if (const char* v = std::getenv(env.c_str()); v != nullptr) parts.root = v;
      }
      if (parts.root.empty()) unmapped = vol.size() > 2 ? kErrorBadNetpath : kErrorPathNotFound;
    }
    rest.remove_prefix(vol.size());
  }
  // One more than the separators is an upper bound: "\a\b" reserves three places and fills two.
  parts.elems.reserve(std::count_if(rest.begin(), rest.end(), [&](char c) { return IsSep(c, windows); }) + 1);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i], windows)) ++i;
    std::size_t j = i;
    while (j < rest.size() && !IsSep(rest[j], windows)) ++j;
    const std::string_view elem = rest.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (windows && !ValidWindowsName(elem)) {
      return fail(MakePathError("open", path, SystemError(kErrorInvalidName)));
    }
    parts.elems.push_back(elem);
  }
  if (windows && MapSystemFolder(path, parts)) unmapped = 0;
  if (unmapped != 0) return fail(MakePathError("open", path, SystemError(unmapped)));
  return {};
}

// Appends in place: every open turns its path into a Linux one element by element.
void AppendElemTo(std::string& base, std::string_view elem) {
  // The root "/" already ends in a separator: "/" and "a" give "/a", "/srv" and "a" give "/srv/a".
  if (base != "/") base += '/';
  base.append(elem);
}

std::string AppendElem(std::string base, std::string_view elem) {
  AppendElemTo(base, elem);
  return base;
}

}  // namespace

void MapVolume(std::string_view volume, std::string native_dir) {
  std::lock_guard lock(g_volumes_mu);
  Volumes()[VolumeKey(volume)] = std::move(native_dir);
}

// From here on a drive letter falls back to its environment variable, if that is set.
void UnmapVolume(std::string_view volume) {
  std::lock_guard lock(g_volumes_mu);
  Volumes().erase(VolumeKey(volume));
}

// Relative paths count as Windows paths too, so "a/b" is split at both separators and its names
// are checked by Windows rules.
bool IsNativePath(std::string_view path) { return path.starts_with('/'); }

std::string VolumeName(std::string_view path) {
  if (IsNativePath(path)) return {};
  return std::string(winpath::volume_name(path));
}

std::string Clean(std::string_view path) {
  return IsNativePath(path) ? CleanNative(path) : winpath::clean(path);
}

// An element with a leading slash does not replace a Linux base: "/a" and "/b" give "/a/b". ".."
// is applied, so "/a" and "../b" give "/b".
std::string Join(std::string_view base, std::string_view elem) {
  if (!IsNativePath(base)) return winpath::join({base, elem});
  if (elem.empty()) return CleanNative(base);
  return CleanNative(std::string(base) + "/" + std::string(elem));
}

// For Linux paths the cut is behind the last slash: "/a/b" gives "/a", but "/a/b/" gives "/a/b".
std::string Dir(std::string_view path) {
  if (!IsNativePath(path)) return winpath::dir(path);
  auto slash = path.rfind('/');
  return CleanNative(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (!IsNativePath(path)) return winpath::base(path);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  return std::string(path.substr(path.rfind('/') + 1));
}

bool EqualFold(std::string_view a, std::string_view b) { return a == b || winpath::equal(a, b); }

Result<std::string> ToNative(std::string_view path) {
  NativeParts parts;
  if (auto split = Split(path, parts); !split) return fail(split.error());
  std::string out;
  out.reserve(parts.NativeSize());
  out = parts.root;
  for (const auto& e : parts.elems) AppendElemTo(out, e);
  if (parts.trailing && out != "/") out += '/';
  return out;
}

Result<std::string> Resolve(std::string_view path) {
  struct stat found {};
  Seen seen = Seen::kNothing;
  return Resolve(path, found, seen);
}

// Fails only when Split does. A missing item is no error: the path comes back as spelled from the
// first element that cannot be found.
Result<std::string> Resolve(std::string_view path, struct stat& found, Seen& seen) {
  seen = Seen::kNothing;
  NativeParts parts;
  if (auto split = Split(path, parts); !split) return fail(split.error());
  const auto finish = [&](std::string resolved) {
    if (parts.trailing && resolved != "/") resolved += '/';
    return resolved;
  };
  // Most paths exist as spelled, or all of them but a new last name: then one or two lstat
  // calls answer what a walk would ask of every element.
  if (!parts.elems.empty()) {
    std::string exact;
    exact.reserve(parts.NativeSize());
    exact = parts.root;
    for (std::size_t i = 0; i + 1 < parts.elems.size(); ++i) AppendElemTo(exact, parts.elems[i]);
    const std::size_t parentSize = exact.size();
    const std::string_view last = parts.elems.back();
    AppendElemTo(exact, last);
    struct stat st {};
    if (::lstat(exact.c_str(), &st) == 0) {
      // With a trailing separator the kernel would follow a link at the end, which this lstat did
      // not, so its result is not handed out for such a path.
      if (!parts.trailing) {
        found = st;
        seen = Seen::kStat;
      }
      return finish(std::move(exact));
    }
    FolderSeen folder{};
    // ENOENT may mean the last name or a folder before it. The folder's own lstat below tells
    // which; if that fails too, the walk takes over.
    if (errno == ENOENT && last != "..") {
      exact.resize(parentSize);  // the folder, where the lookup looks
      if (::clock_gettime(CLOCK_REALTIME, &folder.before) == 0 && ::lstat(exact.c_str(), &folder.st) == 0) {
        // The lookup takes the folder's lstat for its own stat of it.
        const std::string match = FindNameIgnoringCase(exact, last, &folder);
        // lstat shows a link to a folder as a link, so a name missing behind one leaves `seen` at
        // kNothing.
        if (match.empty() && S_ISDIR(folder.st.st_mode)) seen = Seen::kMissing;
        AppendElemTo(exact, match.empty() ? last : match);
        return finish(std::move(exact));
      }
    }
  }
  std::string cur = parts.root;
  bool walking = true;
  // With C: at /srv/c holding only "logs", "C:\Logs\New\a.txt" matches "logs", finds no "New",
  // stops looking and appends the rest as spelled: /srv/c/logs/New/a.txt. `seen` stays kNothing on
  // this route.
  for (const auto elem : parts.elems) {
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
    // Other errors, such as a denied folder, say nothing about spelling, so the remaining elements
    // are kept as written.
    if (errno != ENOENT) {
      walking = false;
      cur = std::move(exact);
      continue;
    }
    std::string match = FindNameIgnoringCase(cur, elem);
    if (match.empty()) {
      walking = false;
      cur = std::move(exact);
    } else {
      cur = AppendElem(cur, match);
    }
  }
  return finish(std::move(cur));
}

}  // namespace zx::platform::fs
