#include "platform/shell/associations.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/folders/folders.hpp"
#include "platform/fs/fs.hpp"

namespace zx::platform::shell {
namespace pfs = zx::platform::fs;

namespace {

struct Settings {
  std::mutex mu;
  std::string folder;
};

Settings& S() {
  static Settings s;
  return s;
}

// The extension as the name of its file: ".docx", lower-cased. Anything that could name another
// folder than the associations' own is refused.
Result<std::string> KeyOf(std::string_view extension) {
  if (extension.size() < 2 || extension.front() != '.' || extension == ".." ||
      extension.find_first_of("/\\:") != std::string_view::npos || extension.find('\0') != std::string_view::npos) {
    return fail(ErrBadExtension);
  }
  std::string key(extension);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key;
}

Result<std::string> FileOf(std::string_view extension) {
  auto key = KeyOf(extension);
  if (!key) return key;
  auto folder = AssociationsFolder();
  if (!folder) return folder;
  return pfs::Join(*folder, *key);
}

bool IsAbsent(const Error& err) {
  return pfs::HasCode(err, pfs::kErrorFileNotFound) || pfs::HasCode(err, pfs::kErrorPathNotFound);
}

}  // namespace

void SetAssociationsFolder(std::string folder) {
  std::lock_guard lock(S().mu);
  S().folder = std::move(folder);
}

Result<std::string> AssociationsFolder() {
  {
    std::lock_guard lock(S().mu);
    if (!S().folder.empty()) return S().folder;
  }
  auto home = folders::UserHomeDir();
  if (!home) return home;
  return *home + "/.config/zx-registry/HKCU/Software/Microsoft/Windows/CurrentVersion/Explorer/FileExts";
}

Result<std::string> DefaultProgramForExtension(std::string_view extension) {
  auto file = FileOf(extension);
  if (!file) return file;
  auto text = pfs::ReadFile(*file);
  if (!text) {
    if (IsAbsent(text.error())) return fail(ErrNoAssociation);
    return fail(text.error());
  }
  std::string program = std::move(*text);
  while (!program.empty() && std::isspace(static_cast<unsigned char>(program.back()))) program.pop_back();
  if (program.empty()) return fail(ErrNoAssociation);
  return program;
}

Status SetDefaultProgram(std::string_view extension, std::string_view programPath) {
  auto file = FileOf(extension);
  if (!file) return fail(file.error());
  if (auto made = pfs::MkdirAll(pfs::Dir(*file)); !made) return made;
  return pfs::WriteFile(*file, programPath);
}

Status ClearDefaultProgram(std::string_view extension) {
  auto file = FileOf(extension);
  if (!file) return fail(file.error());
  auto removed = pfs::Remove(*file);
  if (!removed && IsAbsent(removed.error())) return {};
  return removed;
}

}  // namespace zx::platform::shell
