#pragma once

// The share command's steps: the sharees per permission, the target that a drive URL resolves
// to, the operator's confirmation, the promotion of a default-collection directory, and the
// background job that the daemon runs for the share.

#include <chrono>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "drive/cli/cmd/drive_url.hpp"
#include "drive/cli/cmd/output.hpp"

namespace zx::csclient {
class Client;
}
namespace zx::userkeys {
class UserKeySource;
}
namespace zx::util {
class Config;
}

namespace zx::cmd {

// The permission labels, in the order the groups are always taken.
inline constexpr const char* kEditShareLabel = "Edit & Share";
inline constexpr const char* kEditLabel = "Edit";
inline constexpr const char* kReadOnlyLabel = "Read Only";
inline constexpr const char* kViewOnlyLabel = "View Only";

struct shareGroup {
  std::string permission;
  std::vector<std::string> userIDs;
};

struct shareTarget {
  std::string collUUID;  // what the URL resolves to
  std::string dirUUID;
  std::string dirName;
  std::string shareCollUUID;  // the collection shared: collUUID, or the promoted one
  bool wasPromoted = false;
};

// Normalises `opts`' user and URL in place and gives the non-empty groups in label order.
Result<std::vector<shareGroup>> getShareGroups(shareOptions& opts);
// "bad user input %q" for a NUL, line feed or carriage return.
Status checkBadUserInputForCLI(const std::string& input);

Result<std::string> fetchShareDirName(csclient::Client& ws, const std::string& collUUID, const std::string& dirUUID);
Result<shareTarget> resolveShareTarget(csclient::Client& ws, const URLInfo& info);

// The share block and one line read from the input; skipped with noConfirm.
Status confirmShareConfiguration(const shareOptions& opts, const URLInfo& info, const shareTarget& target,
                                 const std::vector<shareGroup>& groups);

// Promotes and upgrades a directory of the user's default collection; anything else is shared
// as it stands.
Status promoteAndUpgradeCollIfNeeded(const shareOptions& opts, csclient::Client& ws, userkeys::UserKeySource& uks,
                                     const URLInfo& info, shareTarget& target);

// How the command reaches the daemon and how often it asks after the job.
struct shareDaemon {
  std::string address;  // host:port
  std::string webOrigin;
  std::chrono::milliseconds pollInterval{std::chrono::seconds(5)};
  std::chrono::minutes timeout{30};
  // How long a job that left the pending list may take to have its outcome arrive.
  std::chrono::milliseconds outcomeGrace{std::chrono::seconds(10)};
};
// The daemon of the configuration (the mode's port, or --port) and the 5-second poll; outside
// prod the environment may name a shorter poll (ZX_SHARE_POLL_INTERVAL_MS), for tests.
shareDaemon shareDaemonFor(const util::Config& config);

// PUT of a multipart form; errors come back rather than ending the process.
Result<std::string> sharePut(const std::string& daemonAddress, const std::string& route,
                             const std::vector<std::pair<std::string, std::string>>& form);

class shareJobFollower;

// Queues the share and gives its request id.
Result<std::string> queueAsyncShareJobHTTP(const shareOptions& opts, const std::string& daemonAddress,
                                           const std::vector<shareGroup>& groups, const shareTarget& target);
// Waits until the job has left the pending list or its outcome has come; without a follower
// the outcome is not known.
Status waitForAsyncShareJobCompletionHTTP(const shareOptions& opts, const shareDaemon& daemon,
                                          const shareTarget& target, const std::string& requestID,
                                          shareJobFollower* follower);

struct shareCommandResult {
  std::string inputURL;
  std::string targetURL;
  std::string collUUID;
  std::string dirUUID;
  std::string dirName;
  bool wasPromoted = false;
  bool inputWasLink = false;
  std::string requestID;
  bool queued = true;
};
// One line of JSON, the keys in the order above, <, > and & escaped.
std::string encodeShareCommandResult(const shareCommandResult& r);

}  // namespace zx::cmd
