#include "provider/osutil/paths.hpp"

#include "common/winpath.hpp"

namespace zx::skyfold::osutil {

std::string TryConvertToLongPath(std::string_view path) { return std::string(path); }

bool IsSubPathOrEqual(std::string_view base, std::string_view target, zx::log::Entry& logContext) {
  std::string b = TryConvertToLongPath(base);
  std::string t = TryConvertToLongPath(target);
  if (winpath::equal_fold(b, t)) return true;
  auto rel = winpath::rel(b, t);
  if (!rel) {
    logContext.WithError(rel.error()).Debug("");
    return false;
  }
  // Outside only when the first element is "..": a child named "..a" is inside.
  std::string_view first = std::string_view(*rel).substr(0, rel->find('\\'));
  return first != "..";
}

}  // namespace zx::skyfold::osutil
