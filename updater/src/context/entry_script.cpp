#include "updater/src/context/entry_script.hpp"

namespace zx::updater::context {

EntryScriptCheck check_entry_script(std::string_view value, const ExtractedArchive& archive) {
  if (value.find(':') != std::string_view::npos) return {std::nullopt, "it names a drive or a stream"};
  if (value.empty()) return {std::nullopt, "it is empty"};
  if (value.front() == '/' || value.front() == '\\') return {std::nullopt, "it is rooted"};
  std::string relative;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view element = value.substr(start, end - start);
    if (element == "..") return {std::nullopt, "it climbs out of the unpacked folder"};
    if (!element.empty() && element != ".") {
      if (!relative.empty()) relative += '/';
      relative += element;
    }
    start = end + 1;
  }
  if (!archive.regular_files.contains(relative)) return {std::nullopt, "the archive holds no such file"};
  return {relative, {}};
}

}  // namespace zx::updater::context
