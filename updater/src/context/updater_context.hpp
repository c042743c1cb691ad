#pragma once

// What every command of the update service receives: where its data folder and the files in
// it lie, the registry address of the preferences it started with, the console user's proxy
// settings and the keys that may sign packages.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "updater/proxy_manager/proxy_setting.hpp"
#include "updater/src/context/archive_file.hpp"
#include "updater/src/context/records.hpp"

namespace zx::updater::context {

// An archive that a check downloaded and verified and then did not install because nobody was
// logged on at the console, with the registry's record it came with: the checks after it take it
// from here, while the registry offers that same record, instead of downloading it again. It is
// the verified temporary file, which nobody else can open, so that the service holds no copy of
// an archive in its memory while it waits for a user.
struct KeptArchive {
  PackageInfo offered;
  ArchiveFile file;
  std::size_t size = 0;
};

struct UpdaterContext {
  std::filesystem::path data_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path store_dir;
  std::filesystem::path preferences_path;
  std::filesystem::path journal_path;
  std::filesystem::path packages_path;
  std::filesystem::path archives_path;  // the digests of the archives installed
  std::filesystem::path certificate_bundle_path;
  std::string registry;
  std::vector<proxy_manager::ProxyConfiguration> system_proxies;
  std::vector<std::array<std::uint8_t, 32>> trusted_keys;  // Ed25519 public keys
  // Ends when the service is asked to stop: the registry's requests and the PAC helper still
  // running then are cut off, so that the stop is answered within the service manager's wait.
  // A command's never ends.
  Context stopping;
  // By package name, for the life of the process; the copies of a context share them.
  std::shared_ptr<std::map<std::string, KeptArchive>> kept_archives = std::make_shared<std::map<std::string, KeptArchive>>();

  // The folder layout under one data folder.
  static UpdaterContext with_data_dir(const std::filesystem::path& data_dir);
};

}  // namespace zx::updater::context
