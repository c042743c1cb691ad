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

Side readSide(const EventInfo& info) {
  Side side;
  if (auto id = info.GetEntryUUID()) {
    side.uuid = zx::uuid::format(*id);
  } else {
    zx::log::Entry().WithError(id.error()).Warn("Failed to get EntryUUID from EventInfo");
  }
  side.version = info.GetVersion();
  side.modTime = zx::rfc3339::format_local(info.GetEventModTime());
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

EventOptionFunc WithLocalEventInfo(const EventInfo& info) {
  return [side = readSide(info)](EventOptions& e) {
    e.LocalEntryUUID = side.uuid;
    e.LocalVersion = side.version;
    e.LocalModTime = side.modTime;
  };
}

EventOptionFunc WithServerEventInfo(const EventInfo& info) {
  return [side = readSide(info)](EventOptions& e) {
    e.ServerEntryUUID = side.uuid;
    e.ServerVersion = side.version;
    e.ServerModTime = side.modTime;
  };
}

}  // namespace zx::skyfold::telemetry
