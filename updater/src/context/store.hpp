#pragma once

// The three store files of the data folder (preferences, subscriptions, journal), each read
// whole with its default while missing and rewritten whole; the journal of install steps; and
// the decision whether a version the registry offers is to be installed now. Nothing is
// cached: every call reads the files again, so another process's changes are seen at once.

#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "updater/src/context/records.hpp"
#include "updater/src/context/updater_context.hpp"

namespace zx::updater::context {

Result<Config> load_config(const UpdaterContext& ctx);
Status save_config(const UpdaterContext& ctx, const Config& config);
Result<std::vector<Package>> load_packages(const UpdaterContext& ctx);
// Keeps the first entry of each name.
Status save_packages(const UpdaterContext& ctx, const std::vector<Package>& packages);
Result<std::vector<Action>> load_history(const UpdaterContext& ctx);
Status save_history(const UpdaterContext& ctx, const std::vector<Action>& journal);

// The journal's time stamp of now; an error while the clock lies before 1970.
Result<double> seconds_since_epoch();

// Appends one entry of the kind "attempt", "success" or "failure" stamped with the time now.
Status record_action(const UpdaterContext& ctx, const PackageInfo& package, std::string_view kind);

Result<bool> should_update(const UpdaterContext& ctx, const PackageInfo& offered);

}  // namespace zx::updater::context
