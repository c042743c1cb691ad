#include "updater/src/context/store.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "updater/src/context/defaults.hpp"
#include "updater/src/context/json_reader.hpp"
#include "updater/src/context/json_writer.hpp"
#include "updater/src/context/log_facade.hpp"
#include "updater/src/context/os_text.hpp"
#include "updater/src/context/store_file.hpp"

namespace zx::updater::context {
namespace {

constexpr std::string_view kTarget = kContextTarget;

bool is_unicode_space(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool only_white_space(std::string_view text) {
  while (!text.empty()) {
    std::int32_t cp = 0;
    std::size_t n = utf8::Decode(text, cp);
    if (n == 0 || !is_unicode_space(cp)) return false;
    text.remove_prefix(n);
  }
  return true;
}

template <class T, class Parse>
Result<T> load(const std::filesystem::path& path, std::string_view missing_text, std::string_view what, Parse parse,
               bool blank_is_missing = false) {
  auto text = read_store_file(path);
  if (!text) return fail(text.error());
  std::string_view content = *text ? std::string_view(**text) : missing_text;
  if (blank_is_missing && only_white_space(content)) content = missing_text;
  auto value = parse(content);
  if (!value) return fail(value.error().wrap_as(fmt::format("failed deserialize {} from store", what)));
  return std::move(*value);
}

Status create_store_dir(const UpdaterContext& ctx) {
  std::error_code ec;
  std::filesystem::create_directories(ctx.store_dir, ec);
  if (ec) return fail(fmt::format("failed to create folder {}: {}", ctx.store_dir.string(), os_text(ec)));
  return {};
}

Action::Kind kind_of(std::string_view kind) {
  if (kind == "attempt") return Action::Kind::Attempt;
  if (kind == "success") return Action::Kind::Success;
  if (kind == "failure") return Action::Kind::Failure;
  std::fprintf(stderr, "record_action: unknown kind %.*s\n", int(kind.size()), kind.data());
  std::abort();
}

}  // namespace

Result<double> seconds_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail("second time provided was later than self");
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return double(secs.count()) + double(nanos.count()) / 1e9;
}

Result<Config> load_config(const UpdaterContext& ctx) {
  return load<Config>(ctx.preferences_path, default_config_text(), "config", config_from_json);
}

Result<std::vector<Package>> load_packages(const UpdaterContext& ctx) {
  return load<std::vector<Package>>(ctx.packages_path, "[]", "packages", packages_from_json);
}

Result<std::vector<Action>> load_history(const UpdaterContext& ctx) {
  return load<std::vector<Action>>(ctx.journal_path, "[]", "history", journal_from_json, true);
}

Status save_config(const UpdaterContext& ctx, const Config& config) {
  if (auto s = create_store_dir(ctx); !s) return s;
  return replace_store_file(ctx.preferences_path, config_to_json(config));
}

Status save_packages(const UpdaterContext& ctx, const std::vector<Package>& packages) {
  if (auto s = create_store_dir(ctx); !s) return s;
  std::vector<Package> unique;
  std::set<std::string_view> names;
  for (const Package& p : packages)
    if (names.insert(p.name).second) unique.push_back(p);
  if (auto s = replace_store_file(ctx.packages_path, packages_to_json(unique)); !s)
    return fail(s.error().wrap_as("failed to write packages to store"));
  return {};
}

Status save_history(const UpdaterContext& ctx, const std::vector<Action>& journal) {
  if (auto s = create_store_dir(ctx); !s) return s;
  if (auto s = replace_store_file(ctx.journal_path, journal_to_json(journal)); !s)
    return fail(s.error().wrap_as("failed to write history to store"));
  return {};
}

Status record_action(const UpdaterContext& ctx, const PackageInfo& package, std::string_view kind) {
  Action::Kind k = kind_of(kind);
  auto journal = load_history(ctx);
  if (!journal) return fail(journal.error());
  auto time = seconds_since_epoch();
  if (!time) return fail(time.error());
  journal->push_back(Action{k, *time, ExtendedPackageInfo::from(package)});
  return save_history(ctx, *journal);
}

Result<bool> should_update(const UpdaterContext& ctx, const PackageInfo& offered) {
  auto journal = load_history(ctx);
  if (!journal) return fail(journal.error());
  const std::string& name = offered.name;
  const Version& version = offered.version;
  std::vector<const Action*> successes;
  for (const Action& a : *journal)
    if (a.package.name == name && a.kind == Action::Kind::Success) successes.push_back(&a);
  if (successes.empty()) {
    log(LogLevel::Debug, kTarget,
        fmt::format("No successful install history for {}, available version: {}", name, version.to_string()));
    return false;
  }
  const Action* newest = successes.front();
  for (const Action* s : successes)
    if (s->time > newest->time) newest = s;
  const Version& installed = newest->package.version;
  if (installed >= version) {
    log(LogLevel::Debug, kTarget, fmt::format("Already up-to-date: {} at version {}", name, installed.to_string()));
    return false;
  }
  log(LogLevel::Info, kTarget,
      fmt::format("Update available for {}: {} -> {}", name, installed.to_string(), version.to_string()));

  // Failures of this version count, and so does an attempt that never got its outcome (the
  // entry script ended the updater, as a self-update does): otherwise such a version would be
  // installed again at every check, for ever.
  std::size_t failed = 0, open_attempts = 0;
  for (const Action& a : *journal) {
    if (a.package.name != name || a.package.version != version) continue;
    if (a.kind == Action::Kind::Attempt) {
      ++open_attempts;
    } else {
      open_attempts = 0;
      if (a.kind == Action::Kind::Failure) ++failed;
    }
  }
  std::size_t tries = failed + open_attempts;

  auto config = load_config(ctx);
  if (!config) return fail(config.error());
  if (!config->update) return fail("update disabled while meanwhile check");
  std::size_t max_attempts = config->update->max_attempts;
  if (tries < max_attempts) {
    log(LogLevel::Info, kTarget,
        fmt::format("Will attempt update for {} (attempt {}/{})", name, tries + 1, max_attempts));
    return true;
  }
  log(LogLevel::Warn, kTarget,
      fmt::format("Max retry attempts ({}) reached for {} version {}, skipping", max_attempts, name,
                  version.to_string()));
  return false;
}

}  // namespace zx::updater::context
