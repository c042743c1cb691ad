#include "drive/filesync_daemon/collection/local_name.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/winpath.hpp"

namespace zx::collection {

namespace {

constexpr std::string_view kNoSyncPrefix = ".zembrix-nosync.";

// Windows compares names without regard to letter case, so ".ZEMBRIX-NOSYNC.PTR" is the tag file.
bool hasNoSyncPrefix(std::string_view name) {
  return name.size() >= kNoSyncPrefix.size() &&
         std::equal(kNoSyncPrefix.begin(), kNoSyncPrefix.end(), name.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

Status CheckLocalName(std::string_view name) {
  std::string_view why = winpath::name_fault(name);
  if (why.empty() && hasNoSyncPrefix(name)) why = "uses the no-sync prefix";
  if (why.empty()) return {};
  return fail(Error(ErrUnsafeLocalName, fmt::format("a name {}", why)));
}

}  // namespace zx::collection
