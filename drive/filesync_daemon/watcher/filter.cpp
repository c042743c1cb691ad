#include "drive/filesync_daemon/watcher/filter.hpp"

#include <array>

namespace zx::watcher {

namespace {

constexpr std::string_view kNoSyncPrefix = ".zembrix-nosync.";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool DoNotUploadFilename(std::string_view name) {
  if (name.empty()) return true;
  if (name.size() >= kNoSyncPrefix.size() && name.starts_with(kNoSyncPrefix)) return true;
  static constexpr std::array<std::string_view, 4> kSystemFiles = {".DS_Store", "thumbs.db", "desktop.ini",
                                                                   "Icon\r"};
  for (auto f : kSystemFiles) {
    if (EqualFoldASCII(name, f)) return true;
  }
  if (name.starts_with("~$")) return true;
  if ((name.starts_with("~WR") || name.starts_with("ppt")) && name.ends_with(".tmp")) return true;
  if (name.starts_with("#Ta") && name.ends_with(".tmp")) return true;
  return name.ends_with(".pst.tmp");
}

bool IsRejectedPath(std::string_view root, std::string_view path) {
  std::string_view rest = path;
  if (rest.starts_with(root) && (rest.size() == root.size() || IsSeparator(rest[root.size()]) ||
                                 (!root.empty() && IsSeparator(root.back())))) {
    rest.remove_prefix(root.size());
  }
  while (!rest.empty()) {
    while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    if (end > 0 && DoNotUploadFilename(rest.substr(0, end))) return true;
    rest.remove_prefix(end);
  }
  return false;
}

std::optional<Event> FilterEvent(std::string_view root, Event event) {
  bool renamed = (event.Action == Op::Rename || event.Action == Op::Move) && !event.OldPath.empty();
  bool new_rejected = IsRejectedPath(root, event.Path);
  if (!renamed) {
    if (new_rejected) return std::nullopt;
    return event;
  }
  bool old_rejected = IsRejectedPath(root, event.OldPath);
  if (new_rejected && old_rejected) return std::nullopt;
  if (old_rejected) {
    event.Action = Op::Create;
    event.OldPath.clear();
  } else if (new_rejected) {
    event.Action = Op::Remove;
    event.Path = std::move(event.OldPath);
    event.OldPath.clear();
  }
  return event;
}

}  // namespace zx::watcher
