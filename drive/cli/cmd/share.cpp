// The share command: shares the directory (or the collection behind the link) that a drive URL
// names with users at chosen permissions. The collection-server work runs here; the share
// itself is the running daemon's background job, followed until it ends.

#include <iostream>
#include <tuple>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "drive/cli/cmd/clients.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/cmd/session.hpp"
#include "drive/cli/cmd/share.hpp"
#include "drive/cli/cmd/share_job_follower.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cmd {
namespace {

constexpr const char* kShareSummary = "Promote, upgrade, and share a directory or link URL with permissions.";
constexpr const char* kListUsage = "multiple users must be comma-separated with no spaces";

// Adjacent literals form one format string, and {0} puts the same executable name into each
// example. A literal brace added to the text would have to be doubled.
std::string shareExample() {
  return fmt::format(
      "1) Share one directory with Edit & Share:\n"
      "\t.\\{0} share -u owner@example.com --url http://127.0.0.1:4003/drive/<collUUID>/<dirUUID>/d "
      "--edit-share alice@example.com,bob@example.com\n\n"
      "2) Share an existing linked collection:\n"
      "\t.\\{0} share -u owner@example.com --url http://127.0.0.1:4003/drive/<collUUID>/<linkUUID>/l "
      "--edit alice@example.com\n\n"
      "3) Share the same directory with different permissions:\n"
      "\t.\\{0} share -u owner@example.com --url http://127.0.0.1:4003/drive/<collUUID>/<dirUUID>/d "
      "--edit-share alice@example.com --read-only bob@example.com --view-only carol@example.com\n\n"
      "Note: multiple users for the same permission must be comma-separated with no spaces\n"
      "\talice@example.com,bob@example.com",
      "Zembrix_Client.exe");
}

// The collection-server client for the rest of the run, stopped when the run ends.
struct stoppedAtEnd {
  std::shared_ptr<csclient::Client> ws;
  // Runs on each return from runShare, early errors included. It dereferences ws unconditionally,
  // so the pointer must not be null.
  ~stoppedAtEnd() { ws->Stop(); }
};

// Goes from checks to changes: the daemon is asked first, then the URL is resolved, the operator
// confirms, the directory is promoted if needed, and only then is the job queued and followed.
// Each step returns its error at once, so a later step can rely on the earlier ones having
// succeeded.
Result<shareCommandResult> runShare(const Flags& flags, shareOptions& opts, const std::vector<shareGroup>& groups) {
  initLog(flags.mode, flags.logDir, "share", false, flags.toStdout);
  auto config = commandConfig(flags, flags.mode);
  const auto daemon = shareDaemonFor(*config);
  // The share itself is the daemon's job: a daemon that does not answer for the user is found
  // out before the folder is promoted and upgraded on the server, not after.
  if (auto st = sharePut(daemon.address, "/share/pending/status", {{"uid", opts.userID}}); !st)
    return fail(st.error().wrap(fmt::format("the daemon at {} does not answer for the user", daemon.address)));

  // Declared before the client because locals are destroyed in reverse order: the client is
  // stopped while the key source it was made with still exists.
  auto uks = makeUserKeysSource(*config);
  stoppedAtEnd client{makeWSWithUserKeysSource(*config, opts.userID, *uks)};
  auto& ws = *client.ws;

  auto resolving = opts.step("Resolving URL");
  auto info = ExtractURLInfoFromURL(opts.url, ws, *config);
  // An error from the URL parse is carried into target, so the one check below covers both calls,
  // and info may be dereferenced once target is known to hold a value.
  auto target = info ? resolveShareTarget(ws, *info) : Result<shareTarget>(fail(info.error()));
  // Called before the check so that the progress step is ended on failure as well.
  resolving();
  if (!target) return fail(target.error());

  // Asked before the promotion, so an operator who declines leaves the collection as it was. The
  // promotion takes target by reference, and the shareCollUUID used further down is read after it.
  if (auto st = confirmShareConfiguration(opts, *info, *target, groups); !st) return fail(st.error());
  if (auto st = promoteAndUpgradeCollIfNeeded(opts, ws, *uks, *info, *target); !st) return fail(st.error());

  // Opened before the job is queued, so that none of its reports is missed.
  auto follower = shareJobFollower::Open(daemon.address, daemon.webOrigin, opts.userID);
  // Not fatal: the job is still queued, and the wait below is given a null follower.
  if (!follower) {
    logging::UserField(opts.userID).WithError(follower.error()).Warn("unable to follow the share job's notifications");
  }
  auto requestID = queueAsyncShareJobHTTP(opts, daemon.address, groups, *target);
  if (!requestID) return fail(requestID.error());
  // An error from here on comes after the job was queued, so a failed command does not mean that
  // the daemon never received the share.
  if (auto st = waitForAsyncShareJobCompletionHTTP(opts, daemon, *target, *requestID,
                                                   follower ? follower->get() : nullptr);
      !st)
    return fail(st.error());

  // The format string below adds its own slash, so a base ending in two slashes loses both and the
  // URL still gets exactly one before "drive".
  std::string web = config->LocalWebAddress();
  while (web.ends_with('/')) web.pop_back();
  // Filled by position, so the order must match the fields of shareCommandResult; most are
  // strings, and swapping two would still compile. The target URL names the shared collection and
  // ends in /d even when the input was a link.
  return shareCommandResult{opts.url,
                            fmt::format("{}/drive/{}/{}/d", web, target->shareCollUUID, target->dirUUID),
                            target->shareCollUUID,
                            target->dirUUID,
                            target->dirName,
                            target->wasPromoted,
                            info->IsLink,
                            *requestID,
                            true};
}

// Failures end in fatalPlain instead of being returned. The results are dereferenced right after
// those checks, so this relies on fatalPlain not coming back.
void runShareCommand(const Invocation& inv, shareOptions& opts) {
  opts.output = &std::cout;
  opts.terminal = stdout;
  opts.input = &std::cin;
  // Done before runShare, so a bad user list is refused before the log is opened or the daemon
  // contacted.
  auto groups = getShareGroups(opts);
  if (!groups) fatalPlain(groups.error().message());
  // Progress output moves to standard error so that it does not mix with the JSON line written to
  // standard output at the end.
  if (opts.jsonOutput) {
    opts.output = &std::cerr;
    opts.terminal = stderr;
  }
  auto result = runShare(inv.flags, opts, *groups);
  if (!result) fatalPlain(result.error().message());
  if (opts.jsonOutput) {
    std::cout << encodeShareCommandResult(*result) << '\n';
    // Flushed before the stream is tested, since a buffered write can fail as late as the flush,
    // for example on a full disk.
    std::cout.flush();
    if (!std::cout) fatalPlain("write of the result failed");
  }
}

}  // namespace

// Only registers the command; the callback runs during the later parse, after this function has
// returned. The options therefore live behind a shared pointer that the callback holds, and inv,
// captured by reference, must outlive the parse. The Status parameter is unused because failures
// are reported by runShareCommand.
void addShareCommand(CLI::App& root, const Invocation& inv, Status&) {
  auto opts = std::make_shared<shareOptions>();
  auto* sub = root.add_subcommand("share", kShareSummary);
  sub->description(fmt::format("{}\n\nWhen specifying multiple users for a permission, pass them as one "
                               "comma-separated list with no spaces.",
                               kShareSummary));
  sub->footer("Examples:\n" + shareExample());
  sub->add_option("-u,--user", opts->userID, "current userID (required)")->required();
  sub->add_option("--url", opts->url, "directory or link URL ending in /d or /l (required)")->required();
  // The table itself is needed only during registration, but the vectors it points to belong to
  // opts, where the parser stores the users later.
  const std::tuple<const char*, const char*, std::vector<std::string>*> lists[] = {
      {"--edit-share", kEditShareLabel, &opts->editShareUsers},
      {"--edit", kEditLabel, &opts->editUsers},
      {"--read-only", kReadOnlyLabel, &opts->readOnlyUsers},
      {"--view-only", kViewOnlyLabel, &opts->viewOnlyUsers},
  };
  for (const auto& [flag, label, users] : lists) {
    sub->add_option(flag, *users, fmt::format("share with {} permission; {}", label, kListUsage))->delimiter(',');
  }
  sub->add_flag("--json", opts->jsonOutput, "print a final machine-readable JSON result");
  sub->add_flag("--no-confirm", opts->noConfirm, "skip interactive confirmation of the share configuration");
  // Positional arguments are taken and not used.
  auto ignored = std::make_shared<std::vector<std::string>>();
  sub->add_option("args", *ignored)->group("");
  // The callback captures ignored without using it, to keep the vector alive for the option bound
  // to it.
  sub->callback([opts, ignored, &inv] { runShareCommand(inv, *opts); });
}

}  // namespace zx::cmd
