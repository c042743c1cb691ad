#include "updater/src/context/installer.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "platform/fs/paths.hpp"
#include "platform/wts/wts.hpp"
#include "updater/src/context/archive_extract.hpp"
#include "updater/src/context/debug_mode.hpp"
#include "updater/src/context/entry_script.hpp"
#include "updater/src/context/log_facade.hpp"
#include "updater/src/context/script_run.hpp"
#include "updater/src/context/store.hpp"

namespace zx::updater::context {
namespace {

namespace fs = std::filesystem;

// A new folder only this account can enter, in its temporary folder.
Result<fs::path> MakeTempFolder() {
  std::error_code ec;
  fs::path parent = fs::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  std::string pattern = (parent / "zx-update.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(std::error_code(errno, std::generic_category()).message());
  return fs::path(pattern);
}

// The text with each ill-formed sequence replaced by U+FFFD, and where the first one began.
std::string Lossy(std::string_view text, std::size_t& first_bad) {
  std::string out;
  first_bad = std::string_view::npos;
  while (!text.empty()) {
    std::int32_t cp = 0;
    std::size_t n = utf8::Decode(text, cp);
    if (n == 0) {
      if (first_bad == std::string_view::npos) first_bad = out.size();
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

void LogOutput(const std::string& out, const std::string& err) {
  if (utf8::Valid(out)) {
    log(LogLevel::Debug, kContextTarget, fmt::format("Subprocess stdout: {}", out));
  } else {
    std::size_t bad = 0;
    std::string text = Lossy(out, bad);
    log(LogLevel::Warn, kContextTarget, fmt::format("unable to deserialize stdout as utf8 string! error: invalid utf-8 sequence from index {}", bad));
    log(LogLevel::Debug, kContextTarget, fmt::format("Subprocess stdout (lossy): {}", text));
  }
  if (utf8::Valid(err)) {
    log(LogLevel::Error, kContextTarget, fmt::format("Subprocess stderr: {}", err));
  } else {
    std::size_t bad = 0;
    std::string text = Lossy(err, bad);
    log(LogLevel::Warn, kContextTarget, fmt::format("unable to deserialize stderr as utf8 string! invalid utf-8 sequence from index {}", bad));
    log(LogLevel::Error, kContextTarget, fmt::format("Subprocess stderr (lossy): {}", text));
  }
}

Result<ScriptOutcome> RunPowerShell(std::vector<std::string> argv) {
  auto program = platform::fs::Resolve(argv[0]);
  if (!program) return fail(program.error());
  argv[0] = *program;
  return run_script(argv);
}

// Steps from unpacking to the script's end; the folder exists.
Status InstallFrom(const UpdaterContext& ctx, const PackageInfo& package, int archive_fd, const fs::path& folder,
                   bool& keep_folder) {
  auto extracted = extract_tar_gz(archive_fd, folder);
  if (!extracted) {
    log(LogLevel::Error, kContextTarget, fmt::format("Failed to extract archive: {}", extracted.error().message()));
    return record_action(ctx, package, "failure");
  }
  log(LogLevel::Info, kContextTarget, fmt::format("Successfully extracted archive to {}", folder.string()));

  const std::string& value = package.metadata.entryscript;
  auto check = check_entry_script(value, *extracted);
  if (!check.relative) {
    log(LogLevel::Error, kContextTarget, fmt::format("Refusing entry script {}: {}", value, check.refusal));
    return record_action(ctx, package, "failure");
  }
  const std::string script = (folder / *check.relative).string();
  if (!utf8::Valid(script)) {
    log(LogLevel::Error, kContextTarget, fmt::format("Failed to convert entry script path to string: {}", script));
    return record_action(ctx, package, "failure");
  }
  // The file itself, reached through no link: a later entry may have put one in its way.
  std::error_code ec;
  const fs::path real = fs::canonical(script, ec);
  if (ec || real != fs::canonical(folder, ec) / *check.relative || !fs::is_regular_file(fs::symlink_status(real, ec))) {
    log(LogLevel::Error, kContextTarget, fmt::format("Refusing entry script {}: it is not a regular file", value));
    return record_action(ctx, package, "failure");
  }
  log(LogLevel::Debug, kContextTarget, fmt::format("Entry script path: {}", script));

  if (is_debug() && log_sink_installed()) {
    keep_folder = true;
    log(LogLevel::Debug, kContextTarget, fmt::format("persisting temp unpacked archive at: {}", folder.string()));
  }
  // "-File" hands the path over as a path: with "-Command" a blank or ";" in it would be code.
  std::vector<std::string> argv = {std::string(platform::fs::kPowerShellPath), "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                   "-File", script};
  log(LogLevel::Debug, kContextTarget, fmt::format("calling command: {} {}", argv[0], fmt::join(argv.begin() + 1, argv.end(), " ")));
  Result<ScriptOutcome> outcome = RunPowerShell(std::move(argv));
  if (!outcome) {
    log(LogLevel::Error, kContextTarget, fmt::format("Failed to execute install script: {}", outcome.error().message()));
    return record_action(ctx, package, "failure");
  }
  if (outcome->exit_code != 0) {
    if (auto recorded = record_action(ctx, package, "failure"); !recorded) return recorded;
    log(LogLevel::Debug, kContextTarget,
        fmt::format("Subprocess failed with error code( -1 is unknown err code): {}", static_cast<std::int32_t>(outcome->exit_code)));
  } else {
    if (auto recorded = record_action(ctx, package, "success"); !recorded) return recorded;
    log(LogLevel::Debug, kContextTarget, "Subprocess returned successfully");
  }
  LogOutput(outcome->out, outcome->err);
  return {};
}

}  // namespace

Result<InstallOutcome> install_package(const UpdaterContext& ctx, PackageInfo package, ArchiveFile archive) {
  const auto session = platform::wts::WTSGetActiveConsoleSessionId();
  if (session == platform::wts::kNoConsoleSession) {
    log(LogLevel::Info, kContextTarget, "Skipping upgrade. No active console session!");
    return InstallOutcome::SkippedForConsole;
  }
  platform::wts::HANDLE token{};
  if (!platform::wts::WTSQueryUserToken(session, &token)) {
    log(LogLevel::Info, kContextTarget, fmt::format("Skipping upgrade. No logged in user for active console session {}", session));
    return InstallOutcome::SkippedForConsole;
  }
  platform::wts::CloseHandle(token);

  const auto attempted = [](Status recorded) -> Result<InstallOutcome> {
    if (!recorded) return std::unexpected(recorded.error());
    return InstallOutcome::Attempted;
  };
  if (auto recorded = record_action(ctx, package, "attempt"); !recorded) return std::unexpected(recorded.error());
  auto folder = MakeTempFolder();
  if (!folder) {
    log(LogLevel::Error, kContextTarget, fmt::format("Failed to create temp directory: {}", folder.error().message()));
    return attempted(record_action(ctx, package, "failure"));
  }
  log(LogLevel::Debug, kContextTarget, fmt::format("Created temp directory for update: {}", folder->string()));
  bool keep_folder = false;
  Status result = InstallFrom(ctx, package, archive.fd(), *folder, keep_folder);
  if (!keep_folder) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
  }
  archive.close();
  return attempted(std::move(result));
}

}  // namespace zx::updater::context
