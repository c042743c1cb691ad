#pragma once

// Package archives as the registry serves them: gzip-compressed tar, made from a folder or
// from entries spelled out one by one (for archives no honest folder gives).

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zx::standins::update_registry {

struct TarEntry {
  enum class Type { File, Folder, Symlink, Fifo };
  std::string name;
  Type type = Type::File;
  std::string content;  // a file's bytes, a link's target
  int mode = 0644;
};

Result<std::string> tar_gz(const std::vector<TarEntry>& entries);
// Every file, folder and link below the folder, named relative to it.
Result<std::string> tar_gz_folder(const std::filesystem::path& folder);

}  // namespace zx::standins::update_registry
