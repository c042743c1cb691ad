#include "provider/shell_extension_interface/httpserver/placeholder_links.hpp"

#include <fmt/format.h>

#include "common/url/url.hpp"
#include "common/uuid.hpp"
#include "common/winpath.hpp"
#include "platform/fs/fs.hpp"
#include "provider/drive_interface/drivehttp/mode.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"

namespace zx::skyfold::httpserver {
namespace {

static_assert(drivehttp::PublicWebappAddress.starts_with("https://"), "copied links leave this machine: https only");

// The id in the links' form, lower-case UUID text.
zx::Result<uuid::Bytes> parseID(std::string_view text, std::string_view what) {
  auto id = uuid::parse(text);
  if (!id) return zx::fail(id.error().wrap(fmt::format("failed to parse {} UUID: {}", what, text)));
  return *id;
}

}  // namespace

zx::Result<std::string> generateLinkOrDirViewURL(std::string_view baseURL, std::string_view collUUID,
                                                 std::string_view entryUUID, std::string_view linkedCollUUID,
                                                 bool isLink, std::string_view rootDirUUID) {
  if (!isLink) return fmt::format("{}/{}/{}/d", baseURL, collUUID, entryUUID);
  auto linked = parseID(linkedCollUUID, "linked collection");
  if (!linked) return zx::fail(linked.error());
  return fmt::format("{}/{}/{}/d", baseURL, uuid::format(*linked), rootDirUUID);
}

bool isDownloadsFolder(std::string_view cleanPath, std::string_view syncRootPath, std::string_view collUUID,
                       std::string_view defaultCollUUID) {
  return winpath::equal_fold(collUUID, defaultCollUUID) &&
         winpath::equal_fold(winpath::base(cleanPath), kDownloadsFolderName) &&
         winpath::equal(winpath::dir(cleanPath), syncRootPath);
}

zx::Result<httptype::PlaceholderURL> GeneratePlaceholderURL(const zx::Context& ctx, std::string_view syncRootPath,
                                                            std::string_view cleanPath, std::string_view userID,
                                                            const LinkedEntry& entry) {
  const std::string local = entry.LocalWebappAddress + "/drive";
  const std::string publicBase = std::string(drivehttp::PublicWebappAddress) + "/drive";
  const std::string user = url::query_escape(userID);
  httptype::PlaceholderURL links{.FSType = entry.Info.DriveFSType};

  if (winpath::equal(cleanPath, syncRootPath)) {
    links.ViewURL = fmt::format("{}/root?user_id={}", local, user);
    links.CopyLinkURL = fmt::format("{}/root", publicBase);
    return links;
  }
  auto status = platform::fs::Stat(cleanPath);
  if (!status) return zx::fail(status.error().wrap(fmt::format("failed to stat path {}", cleanPath)));

  auto coll = parseID(entry.Info.CollUUID, "collection");
  if (!coll) return zx::fail(coll.error());
  auto item = parseID(entry.Info.EntryUUID, "entry");
  if (!item) return zx::fail(item.error());
  auto parent = parseID(entry.Info.ParentUUID, "parent");
  if (!parent) return zx::fail(parent.error());
  auto rootDir = parseID(entry.Info.RootDirUUID, "root dir");
  if (!rootDir) return zx::fail(rootDir.error());
  const std::string collText = uuid::format(*coll), entryText = uuid::format(*item);
  const std::string parentText = uuid::format(*parent), rootDirText = uuid::format(*rootDir);
  const bool topOfCollection = *parent == uuid::Bytes{};

  if (status->is_dir) {
    const bool isLink = !entry.Info.LinkedCollUUID.empty() && entry.Info.LinkedCollUUID != uuid::kNilText;
    auto view = generateLinkOrDirViewURL(local, collText, entryText, entry.Info.LinkedCollUUID, isLink, rootDirText);
    if (!view) return zx::fail(view.error().wrap("failed to generate directory view URL"));
    auto copy =
        generateLinkOrDirViewURL(publicBase, collText, entryText, entry.Info.LinkedCollUUID, isLink, rootDirText);
    if (!copy) return zx::fail(copy.error().wrap("failed to generate directory copy link URL"));
    links.ViewURL = fmt::format("{}?user_id={}", *view, user);
    links.CopyLinkURL = *copy;
    links.ShareURL = topOfCollection
                         ? fmt::format("{}/root?share={}&user_id={}", local, entryText, user)
                         : fmt::format("{}/{}/{}/d?share={}&user_id={}", local, collText, parentText, entryText, user);
    return links;
  }

  const std::string& folder = topOfCollection ? rootDirText : parentText;
  links.ViewURL = fmt::format("{}/{}/{}/{}/f?user_id={}", local, collText, folder, entryText, user);
  links.CopyLinkURL = fmt::format("{}/{}/{}/{}/f", publicBase, collText, folder, entryText);
  auto holder = drivehttp::GetFileLockUserID(ctx, *coll, *item, entry.DriveDaemonAddr, userID);
  if (!holder) return zx::fail(holder.error().wrap("failed to get file lock info"));
  links.LockedBy = *holder;
  links.IsLocked = !holder->empty();
  return links;
}

}  // namespace zx::skyfold::httpserver
