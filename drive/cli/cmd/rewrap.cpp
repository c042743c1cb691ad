// The rewrap command: re-encrypts the subtree of an ACL node of a protocol-2 collection for the
// node's own keys, once a folder has become an ACL node (a subfolder share), by hand.

#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/cmd/rewrap_input.hpp"
#include "drive/cli/cmd/session.hpp"
#include "drive/cli/rewrap/rewrap.hpp"
#include "drive/filesync_daemon/csclient/rewrap_result.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cmd {
namespace {

struct rewrapFlags {
  std::string userID;
  std::string collectionID;
  std::string nodeID;
  std::string url;
  bool dryRun = false;
  // A list rather than a single string, so that surplus arguments are collected and runRewrap can
  // reject them with their count.
  std::vector<std::string> args;
};

constexpr const char* kRewrapExample =
    "1) rewrap a node :\n\t./{0} rewrap -u <userID> -c <collectionID_base64> -n <nodeID_base64>\n\n"
    "2) rewrap the root ACL node from a drive URL :\n\t./{0} rewrap -u <userID> "
    "\"http://127.0.0.1:2003/drive/<collUUID>/<dirUUID>/d\"";

// Printed and logged alike.
void announce(const std::string& userID, const std::string& line) {
  // std::endl flushes, so the line is visible before the next long step starts.
  std::cout << line << std::endl;
  logging::UserField(userID).Info(line);
}

// Works in order: argument check, session, collection id, rewrap session, node id, execution.
// Failures come back as a status, and once the rewrap session is open each return must go through
// `finish`.
Status runRewrap(const Invocation& inv, const rewrapFlags& f) {
  // Checked before anything is started, so a usage error opens no session.
  if (f.args.size() > 1)
    return fail(Error(kErrUsage, fmt::format("accepts at most 1 arg(s), received {}", f.args.size())));
  const Flags& root = inv.flags;
  printStartLines(root.mode, root.logDir);
  auto config = commandConfig(root, root.mode);
  auto session = startSession(root, "rewrap", f.userID);
  const auto log = logging::UserField(f.userID).WithField("id", session.id);

  // The collection is settled before the rewrap session is opened, as NewSession needs its id.
  auto input = rewrapCollectionInput(f.collectionID, f.url, f.args);
  if (!input) return fail(input.error());
  auto collID = rewrapIDFromInput(*input);
  if (!collID) return fail(collID.error().wrap("failed to parse collection input"));

  // Without a node flag the root's id is not yet known, since it is read from the opened session;
  // the start line shows a placeholder and a later line gives the real id.
  const std::string nodeText = f.nodeID.empty() ? "<root acl node>" : f.nodeID;
  announce(f.userID, fmt::format("*** Starting a rewrap session: sessionID={} userID={} collID={} nodeID={}", session.id,
                                 f.userID, collID->UUID(), nodeText));
  if (f.dryRun)
    announce(f.userID, fmt::format("*** Rewrap dry run enabled: sessionID={} userID={} collID={}", session.id, f.userID,
                                   collID->UUID()));

  auto opened = cli::rewrap::NewSession(session.cancelCtx, *config, f.userID, session.id, *collID);
  // No session exists on this path, so the error is returned without a teardown.
  if (!opened) {
    log.WithField("err", opened.error()).Error("failed to start a new rewrap session");
    return fail(opened.error());
  }
  auto& rewrapSession = **opened;
  // Tears the session down and hands the status through. The status is built before the call, so
  // messages that read from `done` or `partial` are complete by the time Teardown runs.
  auto finish = [&](Status st) {
    rewrapSession.Teardown();
    return st;
  };

  collection::ID nodeID;
  if (!f.nodeID.empty()) {
    auto id = rewrapNodeIDFromInput(f.nodeID);
    if (!id) {
      log.WithField("err", id.error()).Error("failed to convert node ID input to ID");
      return finish(fail(id.error()));
    }
    nodeID = *id;
  } else {
    // The root can come only from the open session, which is why the node is resolved after
    // NewSession and not next to the collection.
    auto id = rewrapSession.Rewrapper->RootNodeID();
    if (!id) {
      log.WithField("err", id.error()).Error("failed to get root node from acl tree");
      return finish(fail(id.error()));
    }
    nodeID = *id;
    announce(f.userID, fmt::format("*** Defaulting rewrap node to root ACL node: sessionID={} userID={} collID={} nodeID={}",
                                   session.id, f.userID, collID->UUID(), nodeID.UUID()));
  }

  auto done = rewrapSession.Rewrapper->ExecuteWithOptions(session.id, nodeID, {.DryRun = f.dryRun});
  if (done) return finish({});
  // A partial success arrives as an error with this detail attached. The pointer refers into
  // `done`, which must stay alive while the report and the counts are read.
  if (const auto* partial = done.error().detail<csclient::RewrapPartialSuccessError>()) {
    const std::string report = partial->Report(20);
    std::cout << report << std::endl;
    logging::UserField(f.userID).WithField("error", done.error()).Warn(report);
    // What was skipped is still wrapped for the old keys: the run did not do its job.
    const auto& r = partial->Result;
    // With 2 failures and 1 unknown entry the message reads "rewrap finished with 3 skipped items:
    // 2 failed, 1 unknown snapshot entries". The command ends with an error even though other
    // items may have gone through.
    return finish(fail(Error(fmt::format("rewrap finished with {} skipped items: {} failed, {} unknown snapshot entries",
                                         r.Failures.size() + r.UnknownSnapshotEntries.size(), r.Failures.size(),
                                         r.UnknownSnapshotEntries.size()))));
  }
  return finish(fail(done.error()));
}

}  // namespace

// The callback fires during parsing and leaves its result in `outcome`, so `inv` and `outcome`
// must both outlive the parse; the flags are kept alive by the captured shared_ptr.
void addRewrapCommand(CLI::App& root, const Invocation& inv, Status& outcome) {
  auto f = std::make_shared<rewrapFlags>();
  auto* sub = root.add_subcommand(
      "rewrap",
      "reencrypt the node's subtree (directories / files) using the new read key after that node has become an acl "
      "node (i.e sub folder sharing).");
  sub->footer("Examples:\n" + fmt::format(kRewrapExample, "Zembrix_Client.exe"));
  sub->add_option("-u,--user", f->userID, "userID (required)")->required();
  sub->add_option("-c,--collectionID_base64", f->collectionID,
                  "collectionID base64, UUID, or drive URL (required unless provided as argument)");
  sub->add_option("-n,--nodeID_base64", f->nodeID, "nodeID base64 or UUID (optional; defaults to root ACL node)");
  sub->add_option("-l,--url", f->url,
                  "drive URL (required unless collection input is provided with -c/--collectionID_base64 or as an "
                  "argument)");
  sub->add_flag("--dry-run", f->dryRun, "build rewrap bulk updates and report failures without submitting them");
  // An empty group name hides the positional argument from the help output; it is still accepted.
  sub->add_option("drive_url", f->args)->group("");
  sub->callback([f, &inv, &outcome] { outcome = runRewrap(inv, *f); });
}

}  // namespace zx::cmd
