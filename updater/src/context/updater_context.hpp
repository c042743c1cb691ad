#pragma once

// What every command of the update service receives: where its data folder and the files in
// it lie, and the registry address of the preferences it started with.

#include <filesystem>
#include <string>

namespace zx::updater::context {

struct UpdaterContext {
  std::filesystem::path data_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path store_dir;
  std::filesystem::path preferences_path;
  std::filesystem::path journal_path;
  std::filesystem::path packages_path;
  std::filesystem::path certificate_bundle_path;
  std::string registry;

  // The folder layout under one data folder.
  static UpdaterContext with_data_dir(const std::filesystem::path& data_dir);
};

}  // namespace zx::updater::context
