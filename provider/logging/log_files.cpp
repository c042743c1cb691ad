/*
 * Works out the log folder from the environment and builds the names and name patterns of the log
 * files in it. It touches no file and keeps no state: the folder is looked up afresh on each call,
 * so a change of the environment takes effect at the next one.
 */
#include "provider/logging/log_files.hpp"

#include <unistd.h>

#include <re2/re2.h>

#include "common/winpath.hpp"
#include "platform/fs/paths.hpp"

extern char** environ;

namespace zx::skyfold::logging {
namespace {

// The end of a log file's name: an optional rotation time, the extension, an optional ".gz". Both
// "-2024-03-05T14-07-09.123.json.gz" and plain ".log" match; ".json.zip" does not, because of the
// closing "$".
constexpr std::string_view kRotatedTail = R"((-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3})?\.(json|log)(\.gz)?$)";

// The value of an environment variable whose name matches ignoring letter case.
std::string EnvIgnoringCase(std::string_view name) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || !zx::winpath::equal_fold(entry.substr(0, eq), name)) continue;
    // An empty value counts as unset, and the search goes on to a later entry whose name differs
    // only in case.
    if (eq + 1 < entry.size()) return std::string(entry.substr(eq + 1));
  }
  return {};
}

}  // namespace

zx::Result<std::string> GetLogsDir() {
  std::string base = EnvIgnoringCase("LocalAppData");
  if (base.empty()) return std::unexpected(zx::Error("LocalAppData is not defined").wrap("failed to get LocalAppData"));
  return platform::fs::Join(platform::fs::Join(platform::fs::Join(base, "Zembrix"), "drive"), "logs");
}

std::string LogFileExtension(bool json) { return json ? ".json" : ".log"; }

// The tests read entries 2 and 3 by position, so the order matters.
std::vector<std::string> StaticLogFiles(std::string_view mode) {
  const std::string m(mode);
  return {"skyfold.stderr.log",  "skyfold.stdout.log",  "skyfold_" + m + ".log", "filesync_" + m + ".log",
          "filesync_stderr.log", "filesync_stdout.log", "navwatch.log",          std::string(kNavwatchStderrLog)};
}

std::vector<std::shared_ptr<const re2::RE2>> UserLogRegexps(std::string_view userID, std::string_view mode) {
  auto quoted = [](std::string_view text) { return re2::RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())); };
  // The id is quoted so that its characters stand for themselves: the dot in "a.b" must not match
  // "aXb".
  const std::string stem = "_" + quoted(mode) + "_" + quoted(userID) + std::string(kRotatedTail);
  std::vector<std::shared_ptr<const re2::RE2>> out;
  // Callers tell the two patterns apart by position: the provider's is first, the drive client's
  // second.
  for (std::string_view program : {"Skyfold", "filesync"}) {
    out.push_back(std::make_shared<const re2::RE2>("^" + std::string(program) + stem));
  }
  return out;
}

zx::log::Fields UserField(std::string_view userID) {
  return zx::log::Fields{{"userID", zx::log::Value(std::string(userID))}};
}

}  // namespace zx::skyfold::logging
