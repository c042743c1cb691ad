#include "updater/src/main/new_context.hpp"

#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "platform/fs/paths.hpp"
#include "updater/src/context/log_facade.hpp"
#include "updater/src/context/os_text.hpp"
#include "updater/src/context/store.hpp"
#include "updater/src/context/trusted_keys.hpp"
#include "updater/src/daemon/windows/console_user.hpp"

namespace zx::updater::main {
namespace {

using context::LogLevel;
constexpr std::string_view kContextTarget = "updater::context";

// How the thread that worked as the console user ended.
template <class T>
struct ConsoleUserOutcome {
  std::variant<T, std::string, std::monostate> end;  // its value, the impersonation's error, an abnormal end
};

// Runs the work as the console user on a thread of its own, so that the impersonation ends
// with that thread; whatever the work does, it reaches this thread only as a value.
template <class T>
ConsoleUserOutcome<T> on_console_user_thread(const std::function<std::expected<T, std::string>()>& work) {
  ConsoleUserOutcome<T> outcome{std::monostate{}};
  std::thread thread([&] {
    try {
      auto ran = daemon::windows::run_as_console_user(work);
      if (!ran) {
        outcome.end = std::move(ran.error());
      } else if (*ran) {
        outcome.end = std::move(**ran);
      } else {
        outcome.end = std::move(ran->error());
      }
    } catch (...) {
      outcome.end = std::monostate{};
    }
  });
  thread.join();
  return outcome;
}

// The console user's value, or the process account's when the console user's thread fails.
// The context needs a value in every case: when the process account's own attempt fails too,
// it goes on with none.
template <class T>
T collect_as_console_user(const std::function<std::expected<T, std::string>()>& work, std::string_view what) {
  auto fallback = work();
  if (!fallback) {
    context::log(LogLevel::Warn, kContextTarget,
                 fmt::format("failed to collect {} as the process account: {}", what, fallback.error()));
    fallback = T{};
  }
  auto outcome = on_console_user_thread(work);
  if (auto* value = std::get_if<T>(&outcome.end)) return std::move(*value);
  if (auto* error = std::get_if<std::string>(&outcome.end)) {
    context::log(LogLevel::Error, kContextTarget, fmt::format("impersonating thread paniced with error: {}", *error));
  } else {
    context::log(LogLevel::Error, kContextTarget, "impersonating thread paniced with an unknown error!");
  }
  return std::move(*fallback);
}

Result<std::vector<std::array<std::uint8_t, 32>>> decode_trusted_keys() {
  std::vector<std::array<std::uint8_t, 32>> keys;
  for (std::string_view text : context::built_in_trusted_keys()) {
    auto bytes = hex::decode(text);
    if (!bytes || bytes->size() != 32) return fail(fmt::format("invalid built-in trusted key {}", text));
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    keys.push_back(key);
  }
  return keys;
}

using context::os_text;

}  // namespace

Result<context::UpdaterContext> new_context(std::string_view data_dir, const ContextOptions& options) {
  context::log(LogLevel::Debug, kContextTarget, fmt::format("Initializing context with data_dir: {}", data_dir));
  auto keys = decode_trusted_keys();
  if (!keys) return fail(keys.error());

  auto proxies = collect_as_console_user(options.collectors.read_internet_settings, "proxy settings");
  if (proxies.empty()) {
    context::log(LogLevel::Debug, kContextTarget, "No system proxies detected");
  } else {
    context::log(LogLevel::Debug, kContextTarget, fmt::format("Detected {} system proxy configuration(s)", proxies.size()));
  }

  auto native = platform::fs::ToNative(data_dir);
  if (!native) return fail(native.error());
  auto ctx = context::UpdaterContext::with_data_dir(*native);
  ctx.system_proxies = std::move(proxies);
  ctx.trusted_keys = std::move(*keys);

  if (options.read_preferences) {
    auto config = context::load_config(ctx);
    if (!config) return fail(config.error());
    context::log(LogLevel::Info, kContextTarget, fmt::format("Registry URL: {}", config->registry));
    context::log(LogLevel::Info, kContextTarget, fmt::format("Channel: {}", config->channel));
    if (config->update) {
      context::log(LogLevel::Info, kContextTarget,
                   fmt::format("Auto-update enabled: frequency={}s, max_attempts={}", config->update->frequency,
                               config->update->max_attempts));
    } else {
      context::log(LogLevel::Info, kContextTarget, "Auto-update disabled");
    }
    ctx.registry = config->registry;
  }

  context::log(LogLevel::Debug, kContextTarget, "Creating certificate bundle...");
  const auto certificates_dir = ctx.certificate_bundle_path.parent_path();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(certificates_dir, ec))) {
    std::filesystem::create_directories(certificates_dir, ec);
    if (ec) return fail(fmt::format("failed to create folder {}: {}", certificates_dir.string(), os_text(ec)));
  }
  auto certificates = collect_as_console_user(options.collectors.build_certificate_bundle, "certificates");
  // The old bundle stays in place when the new one cannot be written; the service goes on.
  if (auto written = certificate_bundler::write_pem_bundle(std::move(certificates), ctx.certificate_bundle_path);
      !written) {
    context::log(LogLevel::Warn, kContextTarget, written.error().message());
  }
  return ctx;
}

}  // namespace zx::updater::main
