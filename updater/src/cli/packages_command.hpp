#pragma once

// The `packages` command: the subscription list, a manual subscription, the registry's answer
// for named packages, and an upgrade now, from the registry or from a local archive.

#include "common/error.hpp"
#include "updater/src/cli/command_line.hpp"
#include "updater/src/context/updater_context.hpp"

namespace zx::updater::cli {

// The link of a manual subscription's journal record: fixed, and naming no real server.
inline constexpr std::string_view kManualSubscriptionLink = "https://manual.invalid/none";

Status handle_packages(const context::UpdaterContext& ctx, const PackagesOptions& options);

}  // namespace zx::updater::cli
