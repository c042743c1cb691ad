#pragma once

// The digests of the archives the service has installed, each with the package and version it
// took it for, kept in the store file "archives". A package's signature covers the archive's
// bytes alone, so a registry (or anyone between it and the service) could offer an archive it
// once served under a newer version; the digests tell such a replay apart.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "updater/src/context/records.hpp"
#include "updater/src/context/updater_context.hpp"

namespace zx::updater::context {

struct InstalledArchive {
  std::string name;
  Version version;
  std::string sha256;  // lower-case hexadecimal
};

// What an archive with this digest was taken for when it was not `offered`'s package and
// version; none for a new archive and for one taken for just that before.
Result<std::optional<InstalledArchive>> archive_taken_for_other(const UpdaterContext& ctx, const PackageInfo& offered,
                                                                std::string_view sha256);
// Keeps the digest with the package's name and version, unless it is kept already.
Status remember_archive(const UpdaterContext& ctx, const PackageInfo& package, std::string_view sha256);

}  // namespace zx::updater::context
