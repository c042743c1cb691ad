#pragma once

// The commands that show or change stored state: `config` prints the preferences (changed by
// its options) and writes them back; `history` prints the journal.

#include <cstdint>
#include <iostream>
#include <string_view>

#include "common/error.hpp"
#include "updater/src/cli/command_line.hpp"
#include "updater/src/context/updater_context.hpp"

namespace zx::updater::cli {

// An unsigned decimal number up to `max`: an optional "+", then digits.
Result<std::uint32_t> parse_unsigned(std::string_view text, std::uint32_t max);

// The line is printed before storing, so it shows even when storing fails.
Status handle_config(const context::UpdaterContext& ctx, const ConfigOptions& options, std::ostream& out = std::cout);
// Never fails: an unreadable journal shows as Err(...).
Status handle_history(const context::UpdaterContext& ctx, std::ostream& out = std::cout);

}  // namespace zx::updater::cli
