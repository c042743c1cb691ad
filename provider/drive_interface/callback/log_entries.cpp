#include "provider/drive_interface/callback/log_entries.hpp"

#include <algorithm>

#include "common/uuid.hpp"
#include "common/winpath.hpp"

namespace zx::skyfold::callback {

std::string LoggedCommandLine(const cldapi::ProcessInfo& process) {
  std::string_view line = process.CommandLine;
  const std::string_view image = process.ImagePath;
  // The image path is what Windows ran; the line may start with it, quoted or not.
  for (std::string_view quote : {"\"", ""}) {
    const std::size_t start = quote.size();
    if (!image.empty() && line.size() >= start + image.size() && line.substr(0, start) == quote &&
        zx::winpath::equal_fold(line.substr(start, image.size()), image))
      return std::string(image);
  }
  if (line.starts_with('"')) {
    // Without its closing quote the rest of the line is no name: it may hold the arguments.
    auto end = line.find('"', 1);
    if (end == std::string_view::npos) return std::string(image);
    return std::string(line.substr(1, end - 1));
  }
  return std::string(line.substr(0, std::min(line.find(' '), line.size())));
}

zx::log::Entry logEntryRequest(const cldapi::RequestContext& rc) {
  return zx::log::Entry()
      .WithField("userID", rc.UserID)
      .WithField("connectionKey", static_cast<std::uint64_t>(rc.CbKeys.ConnectionKey))
      .WithField("transferKey", static_cast<std::uint64_t>(rc.CbKeys.TransferKey))
      .WithField("requestKey", static_cast<std::uint64_t>(rc.CbKeys.RequestKey))
      .WithField("initiatorPID", rc.ProcessInfo.ProcessID);
}

zx::log::Entry logEntryRenameRequest(const cldapi::NotifyRenameOrMoveRequest& r) {
  const auto& info = r.EntryInfo.Info;
  auto e = logEntryRequest(r)
               .WithField("sourcePath", r.FullPath)
               .WithField("targetPath", r.FullTargetPath)
               .WithField("collUUID", zx::uuid::format(info.CollUUID))
               .WithField("parentUUID", zx::uuid::format(info.ParentUUID))
               .WithField("entryUUID", zx::uuid::format(info.EntryUUID))
               .WithField("entryType", r.EntryInfo.DriveFSType)
               .WithField("trace", r.Trace);
  if (info.MaintainerUUID != zx::uuid::Bytes{}) e = e.WithField("maintainerUUID", zx::uuid::format(info.MaintainerUUID));
  return e;
}

zx::log::Entry logEntryMoveCompletionRequest(const cldapi::RenameOrMoveCompletionRequest& r) {
  return logEntryRequest(r).WithField("sourcePath", r.SourcePath).WithField("targetPath", r.FullPath).WithField(
      "trace", r.Trace);
}

zx::log::Entry logEntryFetchDataRequest(const cldapi::FetchDataRequest& r) {
  return logEntryRequest(r)
      .WithField("sourcePath", r.FullPath)
      .WithField("requestID", r.RequestID)
      .WithField("requestTrace", r.Trace)
      .WithField("requiredLength", r.RequiredLength)
      .WithField("requiredOffset", r.RequiredFileOffset)
      .WithField("trace", r.Trace);
}

zx::log::Entry logEntryCancelFetchDataRequest(const cldapi::CancelFetchDataRequest& r) {
  return logEntryRequest(r).WithField("sourcePath", r.FullPath).WithField("trace", r.Trace);
}

}  // namespace zx::skyfold::callback
