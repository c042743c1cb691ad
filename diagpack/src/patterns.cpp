#include "diagpack/src/patterns.hpp"

#include <fnmatch.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>

#include "platform/fs/fs.hpp"

namespace zx::diagpack {
namespace {

namespace fs = platform::fs;

constexpr const char* kUserPatterns[] = {
    "Users\\*\\AppData\\Local\\Zembrix\\Brisvel\\logs\\*",
    "Users\\*\\AppData\\Local\\Zembrix\\drive\\logs\\*",
};

constexpr const char* kDataPatterns[] = {
    "brisvel\\logs\\*",          "updater\\logs\\*",           "daemon\\modes\\prod\\logs\\*",
    "filesync\\logs\\*",         "updater\\store\\*",          "updater\\meta\\*",
    "updater\\modes\\prod\\logs\\*", "updater\\modes\\prod\\meta\\*", "frontend\\logs\\*",
    "daemon\\certifi\\*.pem",    "daemon\\certificates\\*.pem",
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool hasMeta(std::string_view element) { return element.find_first_of("*?[") != std::string_view::npos; }

std::vector<std::string> splitElements(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool isRealFolder(const fs::FileInfo& info) { return info.is_dir && !info.is_symlink; }

struct Walk {
  const std::vector<std::string>& elements;
  std::vector<std::string>& out;

  // Matches elements[i..] below folder `dir` (already checked to be a real folder on `device`).
  void below(const std::string& dir, std::uint64_t device, std::size_t i) {
    const std::string& element = elements[i];
    bool last = i + 1 == elements.size();
    if (!hasMeta(element)) {
      step(fs::Join(dir, element), device, i, last);
      return;
    }
    auto entries = fs::ReadDir(dir);
    if (!entries) return;
    for (const auto& entry : *entries) {
      // Exact, case-sensitive matching; "*" takes names that begin with "." as well.
      if (::fnmatch(element.c_str(), entry.name.c_str(), FNM_NOESCAPE) != 0) continue;
      step(fs::Join(dir, entry.name), device, i, last);
    }
  }

  void step(const std::string& path, std::uint64_t device, std::size_t i, bool last) {
    auto info = fs::Lstat(path);
    if (!info) return;
    if (last) {
      out.push_back(path);
      return;
    }
    if (isRealFolder(*info) && info->device == device) below(path, device, i + 1);
  }
};

// Walks the pattern from its volume's root (or "/", or the working folder), so that no element
// below the root, fixed or matched, is taken through a link or into another mount.
void expand(const std::string& pattern, std::vector<std::string>& out) {
  auto elements = splitElements(pattern);
  for (const auto& e : elements) {
    // A class that is never closed makes the pattern malformed.
    if (e.find('[') != std::string::npos && e.find(']', e.find('[')) == std::string::npos) return;
  }
  std::string root = ".";
  std::size_t first = 0;
  if (fs::IsNativePath(pattern)) {
    root = "/";
  } else if (std::string volume = fs::VolumeName(pattern); !volume.empty()) {
    root = volume + "\\";
    first = splitElements(volume).size();
  }
  if (first >= elements.size()) return;
  auto info = fs::Stat(root);
  if (!info || !info->is_dir) return;
  Walk{elements, out}.below(root, info->device, first);
}

}  // namespace

std::string systemDriveRoot() {
  std::string root = env("SystemDrive");
  if (root.empty()) root = "C:";
  if (!root.ends_with('\\')) root += '\\';
  return root;
}

std::vector<std::string> availableDriveLetters() {
  std::vector<std::string> out;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string letterText(1, letter);
    if (fs::Stat(letterText + ":\\")) out.push_back(letterText);
  }
  return out;
}

std::vector<std::string> getPatterns() {
  std::string systemRoot = systemDriveRoot();
  std::string programData = env("PROGRAMDATA");
  std::string dataRoots[] = {
      fs::Join(systemRoot, "ZembrixData"),
      programData.empty() ? std::string("ZembrixData") : fs::Join(programData, "ZembrixData"),
  };
  std::vector<std::string> patterns;
  for (const auto& letter : availableDriveLetters()) {
    for (const char* p : kUserPatterns) patterns.push_back(fs::Join(letter + ":\\", p));
  }
  for (const auto& root : dataRoots) {
    for (const char* p : kDataPatterns) patterns.push_back(fs::Join(root, p));
  }
  return patterns;
}

std::vector<std::string> unGlob(const std::vector<std::string>& patterns) {
  std::vector<std::string> files;
  std::set<std::string> seen;
  for (const auto& pattern : patterns) {
    std::vector<std::string> matches;
    expand(pattern, matches);
    for (auto& m : matches) {
      auto absolute = fs::ToNative(m);
      std::string key = absolute ? *absolute : m;
      if (absolute && !key.starts_with('/')) {
        std::error_code ec;
        key = std::filesystem::absolute(key, ec).lexically_normal().string();
      }
      if (seen.insert(key).second) files.push_back(std::move(m));
    }
  }
  return files;
}

}  // namespace zx::diagpack
