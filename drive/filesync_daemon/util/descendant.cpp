/*
 * Climbs from the cleaned path parent by parent until one equals the cleaned ancestor.
 */
#include "common/winpath.hpp"
#include "drive/filesync_daemon/util/names.hpp"

namespace zx::util {

bool IsDescendant(std::string_view path, std::string_view compareAgainst) {
  const std::string ancestor = winpath::clean(compareAgainst);
  std::string current = winpath::clean(path);
  while (true) {
    std::string parent = winpath::dir(current);
    if (parent == ancestor) return true;
    // A root is its own parent, so the climb ends here.
    if (parent == current) return false;
    current = std::move(parent);
  }
}

}  // namespace zx::util
