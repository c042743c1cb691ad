#pragma once

// A file built into the program by cmake/embed_files.cmake.

#include <span>
#include <string_view>

namespace zx {

struct EmbeddedFile {
  std::string_view name;  // relative to the folder it was embedded from, with forward slashes
  std::string_view data;
};

// The file of that name; none when absent.
inline const EmbeddedFile* FindEmbeddedFile(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const auto& file : files)
    if (file.name == name) return &file;
  return nullptr;
}

}  // namespace zx
