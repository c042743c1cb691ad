#pragma once

// For tests of where records come from: the source line that a record's location names. The
// build records a source file by its path from the build folder; `source_root` is the tree's.

#include <cstdint>
#include <fstream>
#include <source_location>
#include <string>
#include <string_view>

namespace zx::updater::context::testing {

inline std::string source_line(const std::source_location& location, std::string_view source_root) {
  std::string_view file = location.file_name();
  std::string path(file);
  if (!file.starts_with('/')) {
    while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
    path = std::string(source_root) + "/" + std::string(file);
  }
  std::ifstream in(path);
  std::string line;
  for (std::uint_least32_t n = 0; n < location.line() && std::getline(in, line); ++n) {
  }
  return line;
}

}  // namespace zx::updater::context::testing
