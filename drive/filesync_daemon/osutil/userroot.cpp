/*
 * Works out the local folders the drive client uses for a user, and keeps a user id from leading a
 * path out of its parent folder. UserRoot and the two legacy functions build the same name under
 * the daemon folder: the product name, a dash and the id after StripFSRestrictedCharacters.
 * GetSyncRootPath keeps the id as given. Ids are checked before a path is built in UserRoot,
 * GetSyncRootPath and the rename, and the finished path is then compared with its parent. No state
 * is held here: environment variables and the disk are read again on each call, so answers can
 * change between calls.
 */
#include "drive/filesync_daemon/osutil/userroot.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "common/winpath.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/folders/folders.hpp"
#include "platform/fs/fs.hpp"

namespace zx::osutil {
namespace pfs = zx::platform::fs;

namespace {

// Both path separators are in this set, so a name that has been through the replacement is a
// single path element.
constexpr std::string_view kRestricted = "<>:\"|/\\?*";
// Counted in bytes, not characters, so a UTF-8 name reaches it with fewer characters.
constexpr std::size_t kMaxNameBytes = 255;

// An unset variable and one set to nothing both give "", so callers treat an empty override as no
// override. The null check matters because a std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The user's home folder, or "" when it cannot be found.
std::string UserHomeDir() { return platform::folders::UserHomeDir().value_or(""); }

// A drive letter alone does not make a path absolute: "C:" has a two-byte volume, so "C:\x" passes
// through the separator test while "C:x" does not. A volume longer than two bytes is taken as
// absolute at once.
bool IsAbsolute(std::string_view p) {
  if (pfs::IsNativePath(p)) return true;
  auto vol = pfs::VolumeName(p);
  if (vol.size() > 2) return true;
  return !vol.empty() && p.size() > vol.size() && (p[vol.size()] == '\\' || p[vol.size()] == '/');
}

// Only a relative path depends on the process's working folder, so the same relative daemon folder
// can resolve differently after a change of directory. Fails when the working folder cannot be
// read or does not fit the buffer.
Result<std::string> Abs(std::string_view p) {
  if (IsAbsolute(p)) return pfs::Clean(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail("getwd failed");
  return pfs::Join(buf, p);
}

// Whether `target` is `base` or lies below it (names compared without regard to case).
bool Inside(const std::string& base, const std::string& target) {
  // A native path and a Windows path use different separators, so a mixed pair is never counted as
  // nested.
  if (pfs::IsNativePath(base) != pfs::IsNativePath(target)) return false;
  if (pfs::EqualFold(base, target)) return true;
  char sep = pfs::IsNativePath(base) ? '/' : '\\';
  std::string prefix = base;
  // The separator must end the prefix, or a sibling with a longer name would match: with base
  // "C:\data", the target "C:\data\x" is inside but "C:\database" is not.
  if (prefix.empty() || prefix.back() != sep) prefix += sep;
  if (target.size() <= prefix.size()) return false;
  return pfs::EqualFold(target.substr(0, prefix.size()), prefix);
}

// Stricter than a test for whole ".." elements: two dots anywhere count, so an id such as "a..b"
// is also reported.
bool HasTraversal(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos ||
         s.find("..") != std::string_view::npos;
}

// Used on paths written to the log, so that a line break inside a folder name cannot split an
// entry in two.
std::string WithoutLineBreaks(std::string s) {
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
  return s;
}

// UTC, with dashes in the time part (07-08-09) because Windows does not allow a colon in a file
// name. The resolution is one second, so two calls within the same second give the same text.
std::string LegacyTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%SZ", &tm);
  return buf;
}

// The name has the same form as the one UserRoot builds, so renaming the old folder frees that
// path for a new root.
std::string LegacyOldPath(std::string_view daemonDir, std::string_view zxName,
                          std::string_view uid) {
  return pfs::Join(daemonDir, fmt::format("{}-{}", zxName, StripFSRestrictedCharacters(uid)));
}

// The path below `parent` made of one element; refuses an element that would leave it.
Result<std::string> JoinChecked(std::string_view parent, std::string_view elem) {
  // Join may resolve dots and separators in the element, so the check is made on the result: the
  // parent of the joined path must still be the given parent. An element ".." or "a/b" changes
  // that parent and is refused.
  std::string joined = pfs::Join(parent, elem);
  if (!pfs::EqualFold(pfs::Dir(joined), pfs::Clean(parent))) return fail("invalid uid");
  return joined;
}

}  // namespace

std::string StripFSRestrictedCharacters(std::string_view str) {
  std::string s(str);
  // Only the first byte is looked at, so "..x" becomes "_.x".
  if (!s.empty() && (s[0] == '.' || s[0] == ' ')) s[0] = '_';
  if (s.size() > kMaxNameBytes) {
    while (s.size() > kMaxNameBytes) {
      // The length is halved until it is within the limit: 300 ASCII bytes become 150. The cut
      // moves back over UTF-8 continuation bytes (10xxxxxx), so no character is split.
      std::size_t cut = s.size() / 2;
      while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      s.resize(cut);
    }
    // Hashed from the untouched input, not from the cut text; otherwise long ids that share their
    // beginning would get the same suffix.
    s += "-" + HashBytes(str).substr(0, 8);
  }
  for (auto& c : s) {
    if (kRestricted.find(c) != std::string_view::npos) c = '_';
  }
  return s;
}

// Unlike StripFSRestrictedCharacters, this neither shortens the name nor changes a leading dot.
// Text made only of white space gives "".
std::string RemoveRestrictedCharactersSimple(std::string_view str) {
  while (!str.empty() && std::isspace(static_cast<unsigned char>(str.front()))) str.remove_prefix(1);
  while (!str.empty() && std::isspace(static_cast<unsigned char>(str.back()))) str.remove_suffix(1);
  std::string s(str);
  for (auto& c : s) {
    if (kRestricted.find(c) != std::string_view::npos) c = '_';
  }
  return s;
}

Status CheckUserIDPathElement(std::string_view uid) {
  // name_fault answers with the reason as text, and an empty reason means the name is accepted.
  if (auto fault = winpath::name_fault(uid); !fault.empty()) return fail(fmt::format("invalid uid: the uid {}", fault));
  return {};
}

namespace {

// The user's roots are named by the product, a dash and the id (with the characters Windows
// refuses replaced, or kept in the provider's sync root): only an id that could leave the parent
// folder is refused there.
Status checkSyncRootUserID(std::string_view uid) {
  if (uid.empty() || uid == "." || uid == "..") return fail("invalid uid");
  // The unsigned type matters: as signed chars, the bytes of non-ASCII letters would be negative,
  // fall below 0x20 and be refused.
  for (unsigned char c : uid) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return fail("invalid uid");
  }
  return {};
}

}  // namespace

// Accepts only a daemon folder whose volume contains a colon, and treats a bare drive apart from a
// longer path. Nothing is created on disk. Folder errors carry kErrInvalidDaemonDir, so callers
// can tell them from a refused id.
Result<std::string> UserRoot(std::string_view daemonDir, std::string_view zxName,
                             std::string_view uid) {
  auto log = logging::UserField(uid).WithField("daemonDir", daemonDir);
  if (auto ok = checkSyncRootUserID(uid); !ok) {
    log.WithField("error", ok.error()).Error("user id cannot be a folder name");
    return fail(ok.error());
  }
  std::string name = fmt::format("{}-{}", zxName, StripFSRestrictedCharacters(uid));
  // Counts the parts between backslashes: "D:" has one, while "D:\" and "D:\data" have two.
  // Forward slashes are not counted.
  std::size_t tokens = 1;
  for (char c : daemonDir) tokens += c == '\\' ? 1 : 0;
  std::string volume = pfs::VolumeName(daemonDir);
  log = log.WithField("volumeName", volume);
  const std::string base(kErrInvalidDaemonDir.text);
  if (volume.find(':') == std::string::npos) {
    log.Error("expect volume name to contain colon");
    return fail(Error(kErrInvalidDaemonDir,
                      fmt::format("{}. Expect volume name to contain colon. daemonDir: {} and "
                                  "VolumeName: {}",
                                  base, daemonDir, volume)));
  }
  std::string result;
  if (tokens == 1) {
    std::string dir(daemonDir);
    if (dir.find('.') != std::string::npos) {
      log.Warn("ZEMBRIX_DRIVE_ROOT_DIR env var has a dot at the end");
      // With the dot removed, "D:." equals its volume "D:" and takes the bare-drive branch below.
      if (dir.back() == '.') dir.pop_back();
    }
    if (dir == volume && !dir.empty() && dir.back() == ':') {
      // The backslash is written out because "D:name" would mean a path relative to the current
      // folder of drive D. From "D:" and "P-u1" comes "D:\P-u1".
      result = dir + "\\" + name;
    } else if (dir == volume) {
      std::string last(1, dir.empty() ? ' ' : dir.back());
      log.WithField("lastChar", last).Error("unexpected last char");
      return fail(Error(kErrInvalidDaemonDir,
                        fmt::format("{}. Unexpected last char: {}, volume: {},  ", base, last,
                                    daemonDir)));
    } else {
      log.Error(
          "Expecting the daemonDir to match volume name for when number of tokens after "
          "splitting with os.separator is 1");
      return fail(Error(kErrInvalidDaemonDir,
                        fmt::format("{}. Expecting the daemonDir to match volume name for when "
                                    "number of tokens after splitting with os.separator is 1. "
                                    "daemonDir: {}, VolumeName: {}",
                                    base, daemonDir, volume)));
    }
  } else {
    // At least one backslash is present in this branch, so find succeeds. A path that begins with
    // a backslash has an empty first part and is refused.
    std::string_view first = daemonDir.substr(0, daemonDir.find('\\'));
    if (first != volume) {
      log.Error("Expecting the first token to match volume name");
      return fail(Error(kErrInvalidDaemonDir,
                        fmt::format("{}. Expecting the first token to match volume name. "
                                    "daemonDir: {}, VolumeName: {}",
                                    base, daemonDir, volume)));
    }
    result = pfs::Join(daemonDir, name);
  }
  // The name holds no separator, so the root is always directly inside the daemon folder.
  if (!pfs::EqualFold(pfs::Dir(result), pfs::Clean(tokens == 1 ? volume + "\\" : std::string(daemonDir)))) {
    return fail("invalid uid");
  }
  return result;
}

// The override folder must already exist, be a directory and open for reading; nothing is created
// here. Without an override the home folder is the parent, and it is not probed.
Result<std::string> GetSyncRootPath(std::string_view userID) {
  if (auto ok = checkSyncRootUserID(userID); !ok) return fail(ok.error());
  std::string name = fmt::format("{}-{}", "Zembrix", userID);
  if (auto dir = Env("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR"); !dir.empty()) {
    // Two outcomes are kept apart: the check itself failing, and the check succeeding with the
    // answer that nothing is there.
    auto exists = Exists(dir);
    if (!exists) {
      return fail(exists.error().wrap_as("failed to check if path exists: " +
                                         exists.error().message()));
    }
    if (!*exists) return fail(fmt::format("path does not exist: {}", dir));
    // Stat alone does not show that the folder may be read, so it is opened as well and closed at
    // once. The directory test comes last, so a path that cannot be opened reports that error
    // first.
    auto verify = [&]() -> Status {
      auto st = pfs::Stat(dir);
      if (!st) return fail(st.error().wrap_as("failed to stat path: " + st.error().message()));
      auto f = pfs::Open(dir, pfs::kRead);
      if (!f) return fail(f.error().wrap_as("failed to open path: " + f.error().message()));
      (void)f->Close();
      if (!st->is_dir) return fail(fmt::format("path is not a directory: {}", dir));
      return {};
    }();
    if (!verify) {
      return fail(verify.error().wrap_as("failed to verify open permission for path: " +
                                         verify.error().message()));
    }
    return JoinChecked(dir, name);
  }
  std::string home = UserHomeDir();
  // GetHomeDir passes an unknown home on as ""; here it must stop, since joining to "" would give
  // a relative sync root.
  if (home.empty()) return fail("failed to get home directory");
  return JoinChecked(home, name);
}

Result<std::string> GetHomeDir() {
  std::string custom = Env("ZEMBRIX_DRIVE_ROOT_DIR");
  if (custom.empty()) return UserHomeDir();
  auto log = logging::UserField("").WithField("customDriveRoot", custom);
  // A missing folder can pass this check, because VerifyPathPermission accepts path errors other
  // than a denial. The Exists test below is therefore still needed.
  if (auto perm = VerifyPathPermission(custom); !perm) {
    log.WithField("err", perm.error()).Error("custom root drive path has no permission");
    return fail(fmt::format("input drive root dir={} doesn't have rw permission, err={}", custom,
                            perm.error().message()));
  }
  auto exists = Exists(custom);
  if (!exists || !*exists) {
    // Stays empty when the lookup worked and the folder is simply absent.
    std::string err = exists ? "" : exists.error().message();
    log.WithField("err", err).Error("custom root drive path not found");
    return fail(fmt::format("input drive root dir={} not found, err={}", custom, err));
  }
  return custom;
}

Status VerifyPathPermission(std::string_view path) {
  auto f = pfs::Open(path, pfs::kRead);
  if (f) return f->Close();
  // Tested before the path-error case, so that a denial is reported even if it also counts as a
  // path error, which the next line would turn into success.
  if (IsAccessDenied(f.error())) return fail(f.error());
  if (pfs::IsPathError(f.error())) return {};
  return fail(f.error());
}

// Moves the old root aside under a name with a time stamp; nothing is deleted. A missing old
// folder is success, so calling it again after a move does nothing.
Status RenameLegacyUserRoot(std::string_view daemonDir, std::string_view zxName,
                            std::string_view uid) {
  auto log = logging::UserField(uid);
  if (HasTraversal(uid)) {
    log.Error("invalid uid: path traversal or separator detected");
    return fail("invalid uid");
  }
  std::string cleaned = StripFSRestrictedCharacters(uid);
  if (HasTraversal(cleaned)) {
    log.Error("invalid name after strip: path traversal or separator detected");
    return fail("invalid name");
  }
  auto oldPath = Abs(LegacyOldPath(daemonDir, zxName, uid));
  if (!oldPath) {
    log.WithField("error", oldPath.error()).Error("failed to resolve absolute path");
    return fail("failed to resolve path");
  }
  auto absDaemon = Abs(daemonDir);
  if (!absDaemon) {
    log.WithField("error", absDaemon.error()).Error("failed to resolve daemon directory");
    return fail("failed to resolve daemon directory");
  }
  // Compared in absolute form, since a relative daemon folder and a resolved path would not share
  // a prefix.
  if (!Inside(*absDaemon, *oldPath)) {
    log.Error("invalid path traversal detected");
    return fail("invalid path");
  }
  auto exists = Exists(*oldPath);
  if (!exists || !*exists) return {};
  auto newPath = Abs(fmt::format("{} (Legacy - {})", *oldPath, LegacyTime()));
  if (!newPath) {
    log.WithField("error", newPath.error()).Error("failed to resolve new path");
    return fail("failed to resolve new path");
  }
  if (!Inside(*absDaemon, *newPath)) {
    log.Error("invalid newPath traversal detected");
    return fail("invalid newPath");
  }
  if (auto s = pfs::Rename(*oldPath, *newPath); !s) {
    log.WithField("oldPath", WithoutLineBreaks(*oldPath))
        .WithField("newPath", WithoutLineBreaks(*newPath))
        .WithField("error", s.error())
        .Error("failed to rename legacy user root");
    return s;
  }
  log.WithField("newPath", *newPath).Info("migrated legacy user root folder");
  return {};
}

// True means that nothing is at the old path now, which also holds for a user who never had such a
// folder. When a path cannot be resolved or the lookup fails, the answer is false.
bool HasLegacyFolderBeenMigrated(std::string_view daemonDir, std::string_view zxName,
                                 std::string_view uid) {
  auto oldPath = Abs(LegacyOldPath(daemonDir, zxName, uid));
  auto absDaemon = Abs(daemonDir);
  if (!oldPath || !absDaemon || !Inside(*absDaemon, *oldPath)) return false;
  auto exists = Exists(*oldPath);
  if (!exists) return false;
  return !*exists;
}

std::string GetLogsDir() {
  std::string cache = platform::folders::UserCacheDir().value_or("");
  // Returns "" rather than a relative path when the cache folder is unknown, so callers must check
  // for it.
  if (cache.empty()) return {};
  return pfs::Join(pfs::Join(pfs::Join(cache, "Zembrix"), "drive"), "logs");
}

std::string GetApplicationData() {
  return pfs::Join(pfs::Join(platform::folders::LocalAppData().value_or(""), "Zembrix"), "Data");
}

}  // namespace zx::osutil
