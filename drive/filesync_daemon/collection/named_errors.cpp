/*
 * Wraps the version text around the error kind, so comparisons by kind still match.
 */
#include "drive/filesync_daemon/collection/named_errors.hpp"

#include <fmt/format.h>

namespace zx::collection {

Error MissingDecryptKeyVersion(std::int64_t version) {
  return Error(ErrMissingCollRoleKey).wrap(fmt::format("missing decrypt key version {}", version));
}

}  // namespace zx::collection
