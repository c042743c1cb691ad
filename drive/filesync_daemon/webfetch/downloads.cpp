#include "drive/filesync_daemon/webfetch/downloads.hpp"

#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/base64.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/browse.hpp"
#include "drive/filesync_daemon/webfetch/entries.hpp"
#include "platform/fs/paths.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

// "report (2).pdf": base, counter, extension.
const RE2& namePattern() {
  static const RE2 re(R"(^(.*?) ?\((\d+)\)\.([^.]*)$)");
  return re;
}
// "notes (2)": base and counter of a name without extension.
const RE2& bareNamePattern() {
  static const RE2 re(R"(^(.*?) ?\((\d+)\)$)");
  return re;
}

Result<std::uint64_t> counterOf(const std::string& digits) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return fail(fmt::format("strconv.Atoi: parsing {:?}: value out of range", digits));
  return n;
}

struct nameParts {
  std::string base, ext;
  std::optional<std::string> counter;  // the digits, when the name carries a counter
};

nameParts split(const std::string& name) {
  nameParts p;
  std::string base, digits, ext;
  if (RE2::FullMatch(name, namePattern(), &base, &digits, &ext)) return {base, ext, digits};
  if (RE2::FullMatch(name, bareNamePattern(), &base, &digits)) return {base, "", digits};
  // The extension of the last path element only.
  auto lastSep = name.find_last_of("/\\");
  auto dot = name.rfind('.');
  if (dot != std::string::npos && (lastSep == std::string::npos || dot > lastSep) && dot + 1 < name.size())
    return {name.substr(0, dot), name.substr(dot + 1), std::nullopt};
  return {name, "", std::nullopt};
}

std::string compose(const std::string& base, std::uint64_t counter, const std::string& ext) {
  return ext.empty() ? fmt::format("{} ({})", base, counter) : fmt::format("{} ({}).{}", base, counter, ext);
}

bool listedFold(const std::vector<collection::Entry>& entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const collection::Entry& e) { return platform::fs::EqualFold(e.Name, name); });
}

}  // namespace

Result<collection::ID> GetDownloadsFolderID(cached::FilesyncUser& user) {
  auto listing = BrowseCollection(user, false, user.DefaultCollectionID());
  if (!listing) return fail(listing.error());
  auto ws = user.WS();
  auto log = logging::UserField(ws->GetUserID());
  for (const auto& e : listing->Entries) {
    if (platform::fs::EqualFold(e.Name, kDownloadsFolderName)) {
      log.WithField("collID", e.ID.UUID()).Info("Zembrix Downloads already exists!");
      return e.ID;
    }
  }
  auto rootID = collection::Base64URLIDToID(listing->CollectionRootID);
  if (!rootID) return fail(rootID.error());
  auto lookup = [&user](const collection::ID& id) { return user.Collection(id); };
  auto made = CreateDirectory(lookup, *ws, std::string(kDownloadsFolderName), user.DefaultCollectionID(), *rootID);
  if (!made) return fail(made.error());
  log.WithField("collID", made->ID.UUID()).Info("Zembrix Downloads does not exist, go ahead and create it!");
  return made->ID;
}

Result<std::string> HandleDuplicates(const std::string& fileName, const std::vector<collection::Entry>& entries) {
  auto want = split(fileName);
  std::uint64_t counter = 0;
  if (want.counter) {
    auto n = counterOf(*want.counter);
    if (!n) return fail(n.error());
    counter = *n;
  }
  for (const auto& e : entries) {
    auto have = split(e.Name);
    if (!have.counter || have.base != want.base || have.ext != want.ext) continue;
    auto n = counterOf(*have.counter);
    if (!n) return fail(n.error());
    counter = std::max(counter, *n);
  }
  if (!entries.empty()) ++counter;
  // A name that another entry holds in other letters would fail on the server.
  auto name = compose(want.base, counter, want.ext);
  while (listedFold(entries, name)) name = compose(want.base, ++counter, want.ext);
  return name;
}

Status CreateFileInDownloads(cached::FilesyncUser& user, const std::string& fileName, std::string_view content,
                             const std::string& trace, const collection::ID& folderID) {
  auto listing = BrowseDir(user, false, user.DefaultCollectionID(), folderID);
  if (!listing) return fail(listing.error());
  std::string name = fileName;
  if (listedFold(listing->Entries, fileName)) {
    auto free = HandleDuplicates(fileName, listing->Entries);
    if (!free) return fail(free.error());
    name = std::move(*free);
  }
  auto src = fsutil::FileSource::FromBytes(content);
  auto created = CreateFile(*user.WS(), name, src, trace, user.DefaultCollectionID(), folderID);
  if (!created) return fail(created.error());
  return {};
}

Status DownloadDriveFile(const csclient::csConfigI& config, std::shared_ptr<collection::DeviceKeyI> deviceKey,
                         cached::FilesyncUser& user, const std::string& fileName, const std::string& trace,
                         const collection::ID& collID, const collection::ID& fileID,
                         const collection::Version& version) {
  auto folder = GetDownloadsFolderID(user);
  if (!folder) return fail(folder.error());
  auto ws = user.WS();
  constexpr int kAccess = ::collection::FSRequest_DownloadBlocks::DOWNLOAD_TO_ZEMBRIX;
  Result<std::unique_ptr<csclient::DownloadReader>> reader = fail("no download");
  if (version.IsZero()) {
    auto coll = ws->FetchCollection(collID);
    if (!coll) return fail(coll.error());
    reader = csclient::DownloadFileWithRewrapClient(config, user.UID(), user.UserKey(), deviceKey, **coll, fileID,
                                                    trace, kAccess, ws.get());
  } else {
    reader = csclient::DownloadFileVersionWithRewrapClient(config, user.UID(), user.UserKey(), deviceKey, collID,
                                                           fileID, version, trace, kAccess, ws.get());
  }
  if (!reader) return fail(reader.error());
  std::string content;
  std::string buf(1 << 16, '\0');
  while (true) {
    auto n = (*reader)->Read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    content.append(buf.data(), *n);
  }
  return CreateFileInDownloads(user, fileName, content, trace, *folder);
}

Status DownloadAttachment(std::string_view contentBase64, cached::FilesyncUser& user, const std::string& fileName,
                          const std::string& trace) {
  auto content = base64::decode(contentBase64, base64::Variant::standard);
  if (!content) return fail(content.error());
  auto folder = GetDownloadsFolderID(user);
  if (!folder) return fail(folder.error());
  return CreateFileInDownloads(user, fileName, *content, trace, *folder);
}

}  // namespace zx::webfetch
