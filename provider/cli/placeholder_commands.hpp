#pragma once

// The placeholder and dev commands: the provider is asked to act on one path, or the path's
// placeholder is read, reverted or damaged here directly where the provider need not run.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/drive_interface/drivehttp/form.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"

namespace zx::skyfold::cli {

// Performs a builder-made command's call; `err` is the command's error stream.
using PlaceholderActFunc =
    std::function<zx::Status(std::ostream& err, const drivehttp::Form& fields, int port, std::string_view route)>;

struct placeholderActConfig {
  std::string use;
  std::string short_;
  std::string long_;
  std::string pathFlagDescription;
  std::string logMessage;
  std::string endpoint;
  PlaceholderActFunc actFunc;
};
using PlaceholderActOption = std::function<void(placeholderActConfig&)>;

PlaceholderActOption withUse(std::string use);
PlaceholderActOption withShort(std::string text);
PlaceholderActOption withLong(std::string text);
PlaceholderActOption withPathFlagDescription(std::string text);
PlaceholderActOption withLogMessage(std::string message);
PlaceholderActOption withEndpoint(std::string route);
PlaceholderActOption withActFunc(PlaceholderActFunc act);

// Applied in order, a later option winning; use and short help are required.
zx::Result<placeholderActConfig> getPlaceholderActOption(const std::vector<PlaceholderActOption>& options);

// The plain call: status 200 is success.
zx::Status plainPlaceholderAct(std::ostream& err, const drivehttp::Form& fields, int port, std::string_view route);
// The restore call: the answer's lines go to `err`.
zx::Status restorePlaceholderAct(std::ostream& err, const drivehttp::Form& fields, int port, std::string_view route);

struct PlaceholderTarget {
  std::string path;
  std::string userID;
  std::string zxMode = "prod";
};

zx::Status runPlaceholderAct(const placeholderActConfig& config, const PlaceholderTarget& target, std::ostream& err);

struct RevertOptions {
  PlaceholderTarget target;
  bool recursive = false;
  bool noHTTP = false;
};
zx::Status runRevert(const RevertOptions& options);

struct CorruptOptions {
  PlaceholderTarget target;
  bool entryUUID = false;
  bool createdOnServer = false;
  bool noHTTP = false;
};
zx::Status runCorruptPlaceholder(const CorruptOptions& options);

struct InfoOptions {
  PlaceholderTarget target;
  bool allAncestor = false;
  bool recursive = false;
  bool debug = false;
  bool noHTTP = false;
};
zx::Status runPlaceholderInfo(const InfoOptions& options);
zx::Status runWalk(const PlaceholderTarget& target);
std::string examplePrintPlaceholderInfo();

struct MakeURLOptions {
  std::string filepath;
  std::string userID;
  std::string zxMode = "prod";
};
// The links and lock state the context menu uses, as two blocks on `out`.
zx::Status runMakeURL(const MakeURLOptions& options, std::ostream& out);
zx::Status printPlaceholderURL(std::ostream& out, const httptype::PlaceholderURL& links);

// Ends the program when `requestPath` lies outside the sync root.
void vetPrintRequestPath(std::string_view syncRootPath, std::string_view requestPath, zx::log::Entry& logEntry);
// Whether a path relative to the sync root climbs out of it.
bool relativePathLeavesRoot(std::string_view relativePath);
// What a row shows for `path`: "Root" in place of the sync root below it.
std::string displayPath(std::string_view path, std::string_view syncRootPath);

}  // namespace zx::skyfold::cli
