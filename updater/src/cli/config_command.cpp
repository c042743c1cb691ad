#include "updater/src/cli/config_command.hpp"

#include <fmt/format.h>

#include "updater/src/context/defaults.hpp"
#include "updater/src/context/diagnostic_text.hpp"
#include "updater/src/context/store.hpp"

namespace zx::updater::cli {

Result<std::uint32_t> parse_unsigned(std::string_view text, std::uint32_t max) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

// The number error behind the option and the value given, in one line.
Error invalid_value(std::string_view option, std::string_view value, const Error& error) {
  return Error(fmt::format("invalid value \"{}\" for {}: {}", value, option, error.message()));
}

}  // namespace

Status handle_config(const context::UpdaterContext& ctx, const ConfigOptions& options, std::ostream& out) {
  auto loaded = context::load_config(ctx);
  if (!loaded) return fail(loaded.error());
  context::Config config = std::move(*loaded);
  if (options.registry) config.registry = *options.registry;
  if (options.channel) config.channel = *options.channel;
  if (options.autoupdate && !config.update) config.update = context::default_update_preferences();
  if (options.frequency) {
    auto frequency = parse_unsigned(*options.frequency, 65535);
    if (!frequency) return fail(invalid_value("--frequency", *options.frequency, frequency.error()));
    if (!config.update) config.update = context::default_update_preferences();
    config.update->frequency = static_cast<std::uint16_t>(*frequency);
  }
  if (options.attempts) {
    auto attempts = parse_unsigned(*options.attempts, 255);
    if (!attempts) return fail(invalid_value("--attempts", *options.attempts, attempts.error()));
    if (!config.update) config.update = context::default_update_preferences();
    config.update->max_attempts = static_cast<std::uint8_t>(*attempts);
  }
  if (options.disable_autoupdate) config.update.reset();
  out << context::to_diagnostic(config) << '\n' << std::flush;
  return context::save_config(ctx, config);
}

Status handle_history(const context::UpdaterContext& ctx, std::ostream& out) {
  out << context::to_diagnostic(context::load_history(ctx)) << '\n' << std::flush;
  return {};
}

}  // namespace zx::updater::cli
