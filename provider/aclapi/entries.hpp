#pragma once

// What building and removing the two deny entries share.

#include <functional>
#include <string_view>

#include "common/log/logger.hpp"
#include "provider/aclapi/aclapi.hpp"

namespace zx::skyfold::aclapi {

// The item's DACL (read with `what`) plus a deny entry of `mask` for the current user.
zx::Result<sec::PACL> WithDenyEntry(std::string_view path, std::uint32_t mask, sec::SECURITY_INFORMATION what,
                                    std::string_view noDaclText);

// Writes `acl` as the item's DACL; `convertText` is the failure of a path with no UTF-16 form.
zx::Status ApplyDacl(std::string_view path, sec::PACL acl, std::string_view convertText);

struct Removal {
  std::string_view deleteFailure;  // with the index: "failed to delete ... ACE at index %d"
  std::string_view nothingFound;   // the trace record when nothing matched
  bool warnUntrackedTypes = false;
  bool logWrite = false;  // a debug record with the time the write took
  std::function<bool(const accessDeniedACE* entry, const sec::ACE_HEADER& header)> matches;
};

// Deletes the matching entries of the item's DACL from the last index down and, when any went,
// writes the DACL back once.
zx::Status RemoveEntries(std::string_view path, sec::PACL dacl, const Removal& removal,
                         const zx::log::Entry& logContext);

}  // namespace zx::skyfold::aclapi
