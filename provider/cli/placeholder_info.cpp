// placeholder info and dev walk: what a placeholder carries, as a key/value list for one path or
// as comma-separated rows for a subtree, the ancestors or a walked tree.

#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <sstream>

#include "common/tabwriter.hpp"
#include "common/winpath.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/file.hpp"
#include "provider/cli/info_commands.hpp"
#include "provider/cli/placeholder_commands.hpp"
#include "provider/cli/server_client.hpp"
#include "provider/drive_interface/identity/from_handle.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/kernel32/walk.hpp"
#include "provider/kernel32/win32_call.hpp"
#include "provider/logging/logging.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"
#include "provider/start/startup.hpp"

namespace zx::skyfold::cli {

namespace {

zx::Status printKey(TabWriter& w, std::string_view key, const auto& value) {
  w.Write(fmt::format("{}\t{}\n", key, value));
  if (!std::cout) return zx::fail(fmt::format("failed to print key: {}", key));
  return {};
}

zx::Status printEntryInfo(TabWriter& w, std::string_view path, const httptype::EntryInfo& e) {
  const std::pair<std::string_view, const std::string*> rows[] = {
      {"EntryUUID", &e.EntryUUID},       {"ParentUUID", &e.ParentUUID},
      {"MaintainerUUID", &e.MaintainerUUID}, {"CollUUID", &e.CollUUID},
      {"Type", &e.DriveFSType},          {"Version", &e.Version},
      {"LinkedCollUUID", &e.LinkedCollUUID}, {"RootDirUUID", &e.RootDirUUID},
      {"LastModifiedLocalTime", &e.LastLocalFSUpdate}, {"HasBeenCreatedOnServer", &e.HasBeenCreatedOnServer}};
  if (auto done = printKey(w, "Path", path); !done) return done;
  for (const auto& [key, value] : rows)
    if (auto done = printKey(w, key, *value); !done) return done;
  return {};
}

zx::Status printStandardInfo(TabWriter& w, const httptype::StandardInfo& s) {
  zx::Status done;
  if (done) done = printKey(w, "OnDiskDataSize", s.OnDiskDataSize);
  if (done) done = printKey(w, "ValidatedDataSize", s.ValidatedDataSize);
  if (done) done = printKey(w, "ModifiedDataSize", s.ModifiedDataSize);
  if (done) done = printKey(w, "PropertiesSize", s.PropertiesSize);
  if (done) done = printKey(w, "PinState", s.PinState);
  if (done) done = printKey(w, "InSyncState", s.InSyncState);
  if (done) done = printKey(w, "FileID", s.FileID);
  if (done) done = printKey(w, "SyncRootFileID", s.SyncRootFileID);
  if (done) done = printKey(w, "FileIdentityLength", s.FileIdentityLength);
  return done;
}

struct PlaceholderRecords {
  httptype::EntryInfo entry;
  httptype::StandardInfo standard;
};

zx::Result<PlaceholderRecords> recordsThroughProvider(std::string_view path, std::string_view userID, int port) {
  auto entry = PlaceholderInfo(zx::Context(), userID, path, port);
  if (!entry) return zx::fail(entry.error().wrap(fmt::format("httpserver.PlaceholderInfo failed for path: {}", path)));
  auto standard = PlaceholderStandardInfo(zx::Context(), userID, path, port);
  if (!standard) return zx::fail(standard.error().wrap(fmt::format("failed to httpPlaceholderStandardInfo: {}", path)));
  return PlaceholderRecords{*entry, *standard};
}

// Read from the file itself, opened read-only as any program opens it (a folder too), and
// converted as the provider converts them, so both forms agree.
zx::Result<PlaceholderRecords> recordsFromFile(std::string_view path) {
  namespace win32 = platform::win32;
  auto wide = kernel32::WidePath(path);
  if (!wide) return zx::fail(wide.error().wrap("failed to open file"));
  win32::HANDLE handle = win32::CreateFileW(wide->c_str(), win32::GENERIC_READ,
                                            win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                                            win32::OPEN_EXISTING, win32::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == win32::INVALID_HANDLE_VALUE) return zx::fail(kernel32::LastWindowsError().wrap("failed to open file"));
  const std::unique_ptr<void, decltype(&win32::CloseHandle)> closer(handle, &win32::CloseHandle);
  auto entry = identity::EntryInfoFromHandle(handle);
  if (!entry) return zx::fail(entry.error().wrap("failed to get entry info from handle"));
  auto standard = placeholder::StandardInfoFromHandle(handle);
  if (!standard) return zx::fail(standard.error().wrap("failed to get standard info from handle"));
  return PlaceholderRecords{httptype::ConvertToHTTPEntryInfo(*entry), httptype::ConvertToHTTPStandardInfo(*standard)};
}

zx::Status printAPlaceholderInfo(const std::string& path, const std::string& userID, const std::string& mode,
                                 bool noHTTP) {
  TabWriter w(std::cout, 3, 0, 3, ' ');
  auto records = [&]() -> zx::Result<PlaceholderRecords> {
    if (noHTTP) return recordsFromFile(path);
    auto port = SkyfoldPort(mode);
    if (!port) return zx::fail(port.error());
    return recordsThroughProvider(path, userID, *port);
  }();
  zx::Status done = records ? zx::Status{} : zx::Status(zx::fail(records.error()));
  if (done) {
    done = printEntryInfo(w, path, records->entry);
    if (!done) done = zx::fail(done.error().wrap("failed to print entry info"));
  }
  if (done) done = printStandardInfo(w, records->standard);
  w.Flush();
  return done;
}

zx::Status printHeader(std::ostream& w) {
  return printWithDelimln(w, ",", "path", "entryUUID", "parentUUID", "maintainerUUID", "collUUID", "type", "version",
                          "linkedCollUUID", "rootDirUUID", "lastModified", "hasBeenCreatedOnServer", "isPlaceholder",
                          "fileIdentityLength", "inSyncState", "modifiedDataSize", "onDiskDataSize", "pinState",
                          "propertiesSize", "syncRootFileID", "validatedDataSize");
}

zx::Status printAPlaceholderInfoCSV(std::ostream& w, const std::string& path, std::string_view syncRootPath,
                                    const std::string& userID, const std::string& mode) {
  const std::string shown = displayPath(path, syncRootPath);
  auto port = SkyfoldPort(mode);
  if (!port) return zx::fail(port.error());
  auto isPlaceholder = IsPlaceholder(zx::Context(), userID, path, *port);
  if (!isPlaceholder)
    return zx::fail(isPlaceholder.error().wrap(fmt::format("httpserver.IsPlaceholder failed for path: {}", path)));
  if (!*isPlaceholder) return printWithDelimln(w, ",", shown, "", "", "", "", "", "", "", "", "", "", "false");
  auto records = recordsThroughProvider(path, userID, *port);
  if (!records) return zx::fail(records.error());
  const auto& e = records->entry;
  const auto& s = records->standard;
  return printWithDelimln(w, ",", shown, e.EntryUUID, e.ParentUUID, e.MaintainerUUID, e.CollUUID, e.DriveFSType,
                          e.Version, e.LinkedCollUUID, e.RootDirUUID, e.LastLocalFSUpdate, e.HasBeenCreatedOnServer,
                          "true", s.FileIdentityLength, s.InSyncState, s.ModifiedDataSize, s.OnDiskDataSize,
                          s.PinState, s.PropertiesSize, s.SyncRootFileID, s.ValidatedDataSize);
}

zx::Status printSubTreeNoCallback(std::ostream& w, std::string_view syncRootPath, const std::string& path,
                                  const std::string& userID, zx::log::Entry& logEntry, const std::string& mode) {
  if (auto done = printHeader(w); !done) return done;
  auto tree = kernel32::GetSubTreePathsNoCallback(path, logEntry);
  if (!tree) return zx::fail(tree.error().wrap("failed to get subtree entries"));
  for (const auto& entry : *tree)
    if (auto row = printAPlaceholderInfoCSV(w, entry.Path, syncRootPath, userID, mode); !row)
      logEntry.WithError(row.error()).Error("[CLI] failed to printAPlaceholderInfoCSV");
  return {};
}

zx::Status printPlaceholderAllAncestors(std::ostream& w, std::string_view syncRootPath, const std::string& path,
                                        const std::string& userID, zx::log::Entry& logEntry,
                                        const std::string& mode) {
  if (auto done = printHeader(w); !done) return done;
  auto row = [&](const std::string& at, const zx::log::Entry& log) {
    if (auto done = printAPlaceholderInfoCSV(w, at, syncRootPath, userID, mode); !done)
      log.Errorf("[CLI] failed to printAPlaceholderInfoCSV: {}", done.error().message());
  };
  row(path, logEntry);
  for (std::string current = platform::fs::Dir(path);;) {
    row(current, logEntry.WithField("dirPath", current));
    if (syncRootPath.find(current) != std::string_view::npos) break;
    // A path that never meets the root (another volume, a relative path, other letter case)
    // ends at the top, which is its own parent.
    std::string parent = platform::fs::Dir(current);
    if (parent == current) break;
    current = std::move(parent);
  }
  logEntry.Debug("[CLI] passed syncRootPath");
  return {};
}

// The path itself, then each folder's entries in lexical order, each folder before what it
// holds; links are not entered. The first failed row ends the walk.
zx::Status walkRows(std::ostream& w, std::string_view syncRootPath, const std::string& path, const std::string& userID,
                    zx::log::Entry& logEntry, const std::string& mode) {
  auto info = platform::fs::Lstat(path);
  std::optional<zx::Error> walkError;
  if (!info) walkError = info.error();
  auto entries = info && info->is_dir && !info->is_symlink
                     ? platform::fs::ReadDir(path)
                     : zx::Result<std::vector<platform::fs::FileInfo>>(std::vector<platform::fs::FileInfo>{});
  if (!entries) walkError = entries.error();
  if (walkError) logEntry.WithError(*walkError).Error("[CLI] failed to printAPlaceholderInfoCSV");
  logEntry = logEntry.WithField("currentPath", path);
  if (auto row = printAPlaceholderInfoCSV(w, path, syncRootPath, userID, mode); !row) return row;
  if (!info || !entries) return {};
  for (const auto& entry : *entries)
    if (auto done = walkRows(w, syncRootPath, platform::fs::Join(path, entry.name), userID, logEntry, mode); !done)
      return done;
  return {};
}

}  // namespace

bool relativePathLeavesRoot(std::string_view relativePath) {
  return relativePath == ".." ||
         (relativePath.size() > 2 && relativePath.starts_with("..") && winpath::is_separator(relativePath[2]));
}

void vetPrintRequestPath(std::string_view syncRootPath, std::string_view requestPath, zx::log::Entry& logEntry) {
  if (requestPath == syncRootPath) return;
  auto relative = winpath::rel(syncRootPath, requestPath);
  if (!relative) {
    logEntry.WithError(relative.error()).Error("[CLI] failed to get relative path");
    return;
  }
  logEntry = logEntry.WithField("relativePath", *relative);
  if (relativePathLeavesRoot(*relative)) logEntry.Fatal("[CLI] request path is not a subdirectory of sync root");
}

std::string displayPath(std::string_view path, std::string_view syncRootPath) {
  if (platform::fs::EqualFold(path, syncRootPath)) return std::string(path);
  std::string shown(path);
  if (auto at = shown.find(syncRootPath); !syncRootPath.empty() && at != std::string::npos)
    shown.replace(at, syncRootPath.size(), "Root");
  return shown;
}

std::string examplePrintPlaceholderInfo() {
  const std::string command = "./skyfold.exe placeholder info -u user123 -p /Users/username/Skyfold/Documents/";
  return fmt::format(
      "Examples of using the placeholder info command:\n\n"
      "1. Print basic information about a specific placeholder:\n   {0}example.docx\n\n"
      "2. Print information about a placeholder and all its descendants:\n   {0}example.docx -r\n\n"
      "3. Print information about a placeholder and all its ancestors:\n   {0}Folder/example.docx -a\n\n",
      command);
}

zx::Status runPlaceholderInfo(const InfoOptions& o) {
  logging::InitLogSetting(o.debug ? 5 : 4, logging::WithStdout(true));
  auto syncRoot = start::GetSyncRootPath(o.target.userID);
  if (!syncRoot)
    return zx::fail(syncRoot.error().wrap(fmt::format("failed to GetSyncRootPath for userID: {}", o.target.userID)));
  const std::string requestPath = o.target.path.empty() ? *syncRoot : o.target.path;
  zx::log::Entry log = zx::log::Entry()
                           .WithField("userID", o.target.userID)
                           .WithField("syncRootPath", *syncRoot)
                           .WithField("requestPath", requestPath);
  vetPrintRequestPath(*syncRoot, requestPath, log);
  if (o.recursive)
    return printSubTreeNoCallback(std::cout, *syncRoot, platform::fs::Clean(requestPath), o.target.userID, log,
                                  o.target.zxMode);
  if (o.allAncestor)
    return printPlaceholderAllAncestors(std::cout, *syncRoot, requestPath, o.target.userID, log, o.target.zxMode);
  return printAPlaceholderInfo(requestPath, o.target.userID, o.target.zxMode, o.noHTTP);
}

zx::Status runWalk(const PlaceholderTarget& target) {
  auto syncRoot = start::GetSyncRootPath(target.userID);
  if (!syncRoot)
    return zx::fail(syncRoot.error().wrap(fmt::format("failed to get sync root path for user {}", target.userID)));
  const std::string requestPath = target.path.empty() ? *syncRoot : target.path;
  zx::log::Entry log = zx::log::Entry()
                           .WithField("userID", target.userID)
                           .WithField("syncRootPath", *syncRoot)
                           .WithField("requestPath", requestPath);
  vetPrintRequestPath(*syncRoot, requestPath, log);
  if (auto done = printHeader(std::cout); !done) return done;
  if (auto done = walkRows(std::cout, *syncRoot, requestPath, target.userID, log, target.zxMode); !done)
    return zx::fail(done.error().wrap("Walk failed"));
  return {};
}

}  // namespace zx::skyfold::cli
