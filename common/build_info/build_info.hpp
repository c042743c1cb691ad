#pragma once

// What every program tells of the build it comes from (`--version`): its release and the source
// revision. The revision is read from the checkout at every build into one small generated unit
// that only the programs link, so a new commit rebuilds that unit and relinks the programs, and
// nothing that includes this header.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zx::build_info {

// The source revision, 40 lower-case hexadecimal digits; empty in a build made outside a checkout.
std::string_view Commit();
// The revision's references as `git log` names them ("HEAD -> main, origin/main"); often empty.
std::string_view CommitRefs();
// When the build was configured: "YYYY-MM-DD_hh:mm:ss".
std::string_view BuildTime();
// The desktop release that these programs make up.
std::string_view ProductVersion();

// What `--version` prints: the line "<program> <version>", then "commit: <revision>" ("unknown"
// outside a checkout), without a final line end.
inline std::string VersionText(std::string_view program, std::string_view version, std::string_view commit) {
  return fmt::format("{} {}\ncommit: {}", program, version, commit.empty() ? "unknown" : commit);
}

}  // namespace zx::build_info
