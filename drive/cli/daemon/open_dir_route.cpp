// "/rootdir": a folder of the user's drive opened for the user, in the cloud-files view or in
// the file manager. The file manager only ever opens a folder below the user's root.

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/quote.hpp"
#include "common/winpath.hpp"
#include "drive/cli/daemon/dir_location.hpp"
#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/webfetch/open_path.hpp"
#include "platform/fs/paths.hpp"

namespace zx::daemon {
namespace {

// The folder name is relative to the user's root and names folders in it: joined to the root,
// a rooted, drive, share or device name would put another place in its stead.
Status checkRelativeFolderName(std::string_view name) {
  if (name.find("..") != std::string_view::npos) return fail("cdir_name cannot contain '..'");
  if (name.empty()) return {};
  if (winpath::is_separator(name.front()) || !winpath::volume_name(name).empty())
    return fail("cdir_name must be relative to the user's root");
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("\\/", start), name.size());
    const auto element = name.substr(start, end - start);
    // A trailing or doubled separator adds no element; line breaks are refused further on, as
    // free text.
    if (!element.empty() && element.find_first_of("\r\n") == std::string_view::npos) {
      if (auto fault = winpath::name_fault(element); !fault.empty())
        return fail(fmt::format("cdir_name element {} {}", quote(element), fault));
    }
    start = end + 1;
  }
  return {};
}

// Whether the path names a folder whose real place, links followed, is the root or below it.
bool isFolderUnderRoot(const std::string& root, const std::string& path) {
  auto nativeRoot = platform::fs::Resolve(root);
  auto native = platform::fs::Resolve(path);
  if (!nativeRoot || !native) return false;
  std::error_code ec;
  const auto realRoot = std::filesystem::canonical(*nativeRoot, ec);
  if (ec) return false;
  const auto real = std::filesystem::canonical(*native, ec);
  if (ec || !std::filesystem::is_directory(real, ec)) return false;
  return std::mismatch(realRoot.begin(), realRoot.end(), real.begin(), real.end()).first == realRoot.end();
}

HandlerResult openInFileManager(Request& r, const requestUser& u) {
  const std::string name(r.Value("cdir_name"));
  if (auto st = checkRelativeFolderName(name); !st) return badRequest(st.error());
  const std::string& root = u.user->RootDirPath();
  const std::string path = winpath::clean(winpath::join({root, name}));
  std::string target = path;
  auto exists = osutil::Exists(path);
  if (!exists || !*exists || !isFolderUnderRoot(root, path)) {
    logging::UserField(u.uid)
        .WithField("error", exists ? std::string() : exists.error().message())
        .Error("cleanRootPath does not exist");
    if (auto st = CheckBadUserInput(path); !st) return asIs(st.error());
    logging::UserField(u.uid).WithField("path", path).Error("path does not exist. Fallback to opening drive root.");
    target = root;
  }
  if (auto st = osutil::OpenDriveDirInFS(target); !st) return asIs(st.error());
  return textResponse{"OK"};
}

}  // namespace

HandlerResult openDirPathHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto inSkyfold = extractEmptyBool(r, "open_skyfold", false);
  if (!inSkyfold) return badRequest(inSkyfold.error());
  if (!*inSkyfold) return openInFileManager(r, *u);
  auto where = locateDir(r, *u->user, "dirUUID", "collUUID");
  if (!where) return std::unexpected(where.error());
  if (auto st = webfetch::OpenDirInSkyfold(*u->user, *where->coll, where->dirID); !st)
    return asIs(st.error().wrap("failed to OpenInSkyfold"));
  return textResponse{"OK"};
}

}  // namespace zx::daemon
