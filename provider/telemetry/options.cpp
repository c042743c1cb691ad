#include "provider/telemetry/options.hpp"

#include "common/log/logger.hpp"
#include "common/rfc3339.hpp"

namespace zx::skyfold::telemetry {
namespace {

struct Side {
  std::string uuid;
  std::string version;
  std::string modTime;
};

Side readSide(const EventSide& info) {
  Side side;
  if (info.EntryUUID) {
    side.uuid = zx::uuid::format(*info.EntryUUID);
  } else {
    zx::log::Entry().WithError(info.EntryUUID.error()).Warn("Failed to get EntryUUID from EventInfo");
  }
  side.version = info.Version;
  side.modTime = zx::rfc3339::format_local(info.ModTime);
  return side;
}

}  // namespace

EventOptionFunc WithError(const std::optional<zx::Error>& err) {
  return [err](EventOptions& e) {
    if (err) e.ErrorMsg = err->message();
  };
}

EventOptionFunc WithError(const zx::Status& status) {
  return WithError(status ? std::nullopt : std::optional<zx::Error>(status.error()));
}

EventOptionFunc WithProcessInfo(std::string imagePath, std::string commandLine) {
  return [imagePath = std::move(imagePath), commandLine = std::move(commandLine)](EventOptions& e) {
    e.ImagePath = imagePath;
    e.CommandLine = commandLine;
  };
}

EventOptionFunc WithImagePath(std::string imagePath) {
  return [imagePath = std::move(imagePath)](EventOptions& e) { e.ImagePath = imagePath; };
}

EventOptionFunc WithCommandLine(std::string commandLine) {
  return [commandLine = std::move(commandLine)](EventOptions& e) { e.CommandLine = commandLine; };
}

EventOptionFunc WithLocalSide(const EventSide& info) {
  return [side = readSide(info)](EventOptions& e) {
    e.LocalEntryUUID = side.uuid;
    e.LocalVersion = side.version;
    e.LocalModTime = side.modTime;
  };
}

EventOptionFunc WithServerSide(const EventSide& info) {
  return [side = readSide(info)](EventOptions& e) {
    e.ServerEntryUUID = side.uuid;
    e.ServerVersion = side.version;
    e.ServerModTime = side.modTime;
  };
}

}  // namespace zx::skyfold::telemetry
