#pragma once

// Building the one context of a process: its folders, the trusted keys, the console user's
// proxy settings and certificate bundle, and the registry address of the preferences.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "updater/certificate_bundler/src/certificate_bundler.hpp"
#include "updater/proxy_manager/proxy_manager.hpp"
#include "updater/src/context/updater_context.hpp"

namespace zx::updater::main {

// What reads the settings and certificates of whoever the calling thread is; the error is the
// text with which it gives up on that thread.
struct Collectors {
  std::function<std::expected<std::vector<proxy_manager::ProxyConfiguration>, std::string>()> read_internet_settings =
      proxy_manager::read_internet_settings;
  std::function<std::expected<std::vector<certificate_bundler::Certificate>, std::string>()> build_certificate_bundle =
      certificate_bundler::build_certificate_bundle;
};

struct ContextOptions {
  // Off for `reset`, which must work on preferences that no longer parse.
  bool read_preferences = true;
  Collectors collectors;
};

Result<context::UpdaterContext> new_context(std::string_view data_dir, const ContextOptions& options = {});

}  // namespace zx::updater::main
