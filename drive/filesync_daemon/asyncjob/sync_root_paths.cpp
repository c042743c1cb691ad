#include "drive/filesync_daemon/asyncjob/sync_root_paths.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "platform/fs/paths.hpp"

namespace zx::asyncjob {

namespace pfs = platform::fs;

namespace {

struct splitPath {
  std::string volume;  // "C:", "\\server\share", or "" for this machine's paths
  bool absolute = false;
  std::vector<std::string> elements;
};

splitPath split(std::string_view path) {
  splitPath out;
  const bool windows = !pfs::IsNativePath(path);
  std::string cleaned = pfs::Clean(path);
  std::string_view rest = cleaned;
  if (windows) {
    out.volume = pfs::VolumeName(cleaned);
    rest.remove_prefix(out.volume.size());
  }
  auto isSep = [&](char c) { return c == '/' || (windows && c == '\\'); };
  out.absolute = !rest.empty() && isSep(rest.front());
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    if (j > i && rest.substr(i, j - i) != ".") out.elements.emplace_back(rest.substr(i, j - i));
    i = j;
  }
  return out;
}

bool below(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

}  // namespace

Result<std::vector<std::string>> pathNodesBelow(std::string_view root, std::string_view path) {
  const splitPath r = split(root), p = split(path);
  if (pfs::IsNativePath(root) != pfs::IsNativePath(path) || !pfs::EqualFold(r.volume, p.volume) ||
      r.absolute != p.absolute)
    return fail(fmt::format("Rel: can't make {} relative to {}", path, root));
  std::size_t common = 0;
  while (common < r.elements.size() && common < p.elements.size() &&
         pfs::EqualFold(r.elements[common], p.elements[common]))
    ++common;
  std::vector<std::string> out(r.elements.size() - common, "..");
  out.insert(out.end(), p.elements.begin() + static_cast<std::ptrdiff_t>(common), p.elements.end());
  return out;
}

Status checkInsideSyncRoot(std::string_view root, std::string_view path) {
  auto notInside = [&] { return fail(fmt::format("file path {} is not inside the sync root {}", path, root)); };
  auto nodes = pathNodesBelow(root, path);
  if (!nodes || nodes->empty() || nodes->front() == "..") return notInside();
  auto nativeRoot = pfs::Resolve(root);
  if (!nativeRoot) return fail(nativeRoot.error().wrap("failed to find the sync root"));
  auto nativePath = pfs::Resolve(path);
  if (!nativePath) return fail(nativePath.error().wrap("failed to find the file"));
  std::error_code ec;
  auto realRoot = std::filesystem::weakly_canonical(*nativeRoot, ec);
  if (ec) return fail(fmt::format("failed to find the sync root {}: {}", root, ec.message()));
  auto realPath = std::filesystem::weakly_canonical(*nativePath, ec);
  if (ec) return fail(fmt::format("failed to find the file {}: {}", path, ec.message()));
  if (!below(realPath, realRoot))
    return fail(fmt::format("file path {} leaves the sync root {} through a symbolic link", path, root));
  return {};
}

}  // namespace zx::asyncjob
