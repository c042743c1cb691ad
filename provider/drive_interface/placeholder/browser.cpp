#include <fmt/format.h>

#include "common/url/url.hpp"
#include "provider/drive_interface/drivetype/fstype.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/launch.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::placeholder {
namespace {

// The entry's page below the web application's address.
zx::Result<std::string> pagePath(const EntryInfoRequest& entry) {
  const auto& i = entry.Info;
  const std::string coll = zx::uuid::format(i.CollUUID), id = zx::uuid::format(i.EntryUUID);
  if (entry.DriveFSType == drivetype::String(drivetype::FSType_FILE)) {
    return fmt::format("/drive/{}/{}/{}/f", coll, zx::uuid::format(i.ParentUUID), id);
  }
  if (entry.DriveFSType == drivetype::String(drivetype::FSType_DIR)) return fmt::format("/drive/{}/{}/d", coll, id);
  if (entry.DriveFSType == drivetype::String(drivetype::FSType_LINK)) return fmt::format("/drive/{}/{}/l", coll, id);
  return zx::fail(fmt::format("unknown driveFSType: {}", entry.DriveFSType));
}

}  // namespace

zx::Status LocalPathToBrowser(std::string_view path, usercontext::UserContext& user, const zx::log::Entry& logEntry,
                              const std::vector<std::string>& redirectReason) {
  auto entry = EntryInfoFromPath(path);
  if (!entry) return zx::fail(entry.error().wrap("failed to get entry info from path"));
  auto page = pagePath(*entry);
  if (!page) return zx::fail(page.error());
  std::string url = fmt::format("{}?user_id={}", user.ZxConfig.LocalWebappAddress + *page,
                                zx::url::query_escape(user.UserInfo->UserID));
  if (!redirectReason.empty() && !redirectReason.front().empty()) {
    url = fmt::format("{}&redirect_reason={}", url, zx::url::query_escape(redirectReason.front()));
  }
  logEntry.WithField("url", url).Info("[URL_FOR_BROWSER] constructed URL");
  const auto& open = user.StartDefaultAppOnPath;
  auto opened = open ? open(url) : osutil::StartDefaultAppOnPath(url);
  if (!opened) return zx::fail(opened.error().wrap("failed to open browser"));
  return {};
}

}  // namespace zx::skyfold::placeholder
