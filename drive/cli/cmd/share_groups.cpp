// What the share command settles with the operator before it touches anything: who gets which
// permission, the confirmation of the whole share, and the JSON line that reports it.

#include <map>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/quote.hpp"
#include "drive/cli/cmd/share.hpp"
#include "drive/cli/daemon/cli_share.hpp"
#include "drive/filesync_daemon/util/json_encode.hpp"

namespace zx::cmd {

Status checkBadUserInputForCLI(const std::string& input) {
  // The length is given explicitly because the set starts with a NUL; taken as a plain C string it
  // would be empty and nothing would ever match.
  if (input.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
    return fail(fmt::format("bad user input {}", quote(input)));
  return {};
}

// Stops at the first problem found and returns no partial groups. Users keep the order in which
// they were given within their permission.
Result<std::vector<shareGroup>> getShareGroups(shareOptions& opts) {
  // Lower-cased like each sharee below, so the comparison with the current user ignores case. The
  // URL is only trimmed and keeps its case.
  opts.userID = daemon::trimmedLower(opts.userID);
  opts.url = daemon::trimmed(opts.url);
  if (opts.userID.empty()) return fail("current user is required");
  if (opts.url.empty()) return fail("url is required");

  const std::pair<const char*, const std::vector<std::string>*> given[] = {
      {kEditShareLabel, &opts.editShareUsers},
      {kEditLabel, &opts.editUsers},
      {kReadOnlyLabel, &opts.readOnlyUsers},
      {kViewOnlyLabel, &opts.viewOnlyUsers},
  };
  std::map<std::string, std::string> labelOf;  // user -> the label it was first given for
  std::vector<shareGroup> groups;
  for (const auto& [label, users] : given) {
    shareGroup group{label, {}};
    for (const auto& raw : *users) {
      auto user = daemon::trimmedLower(raw);
      if (user.empty()) return fail(fmt::format("empty user for {}", label));
      if (auto st = checkBadUserInputForCLI(user); !st) return fail(st.error());
      if (user == opts.userID) return fail(fmt::format("cannot share with current user {}", quote(user)));
      if (auto seen = labelOf.find(user); seen != labelOf.end()) {
        return fail(fmt::format("user {} was specified for both {} and {}", quote(user), quote(seen->second),
                                quote(label)));
      }
      // Must come before the move on the next line, which leaves user without a dependable value.
      labelOf.emplace(user, label);
      group.userIDs.push_back(std::move(user));
    }
    // A permission without users yields no group, so callers never see an empty one.
    if (!group.userIDs.empty()) groups.push_back(std::move(group));
  }
  if (groups.empty()) {
    return fail("must specify at least one user to share with using --edit-share, --edit, --read-only, or --view-only");
  }
  return groups;
}

Status confirmShareConfiguration(const shareOptions& opts, const URLInfo& info, const shareTarget& target,
                                 const std::vector<shareGroup>& groups) {
  if (opts.noConfirm) return {};
  auto& out = opts.progressOutput();
  out << "Share configuration:\n"
      << fmt::format("  URL type: {}\n", info.IsLink ? "link" : "directory") << "  Target:\n"
      << fmt::format("    dirName: {}\n", target.dirName) << fmt::format("    collUUID: {}\n", target.collUUID)
      << fmt::format("    dirUUID: {}\n", target.dirUUID) << "  Permission to be granted:\n";
  for (const auto& g : groups) {
    out << fmt::format("    {}:\n", g.permission);
    for (const auto& u : g.userIDs) out << fmt::format("      - {}\n", u);
  }
  out << "\nPress Enter to continue or Ctrl-C to cancel...";
  // The prompt has no line end, so it is flushed to be visible before the read blocks. If it could
  // not be written, the share stops here rather than waiting for an answer to an unseen question.
  out.flush();
  if (!out) return fail("write of the confirmation failed");

  std::string line;
  if (opts.input == nullptr) return fail(Error("no input").wrap("confirmation failed"));
  // The text of the line is not examined: an empty line and one with words both continue.
  std::getline(*opts.input, line);
  // A line counts only with its line end: a closed input is no answer.
  if (opts.input->bad()) return fail(Error("read error").wrap("confirmation failed"));
  // Typing "yes" and closing the input without a line end sets eof, so it is refused. Since fail()
  // is also true for a bad stream, bad() is tested first to keep the two messages apart.
  if (opts.input->eof() || opts.input->fail()) return fail(Error("EOF").wrap("confirmation failed"));
  return {};
}

std::string encodeShareCommandResult(const shareCommandResult& r) {
  // The ordered variant keeps the keys as inserted; the plain json type would sort them by name.
  nlohmann::ordered_json j;
  j["input_url"] = r.inputURL;
  j["target_url"] = r.targetURL;
  j["coll_uuid"] = r.collUUID;
  j["dir_uuid"] = r.dirUUID;
  j["dir_name"] = r.dirName;
  j["was_promoted"] = r.wasPromoted;
  j["input_was_link"] = r.inputWasLink;
  j["request_id"] = r.requestID;
  j["queued"] = r.queued;
  return util::EncodeJSON(j);
}

}  // namespace zx::cmd
