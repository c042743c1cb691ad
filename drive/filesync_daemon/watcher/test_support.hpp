#pragma once

// Helpers shared by the watcher tests.

#include <map>
#include <string>

#include "drive/filesync_daemon/watcher/event.hpp"

namespace zx::watcher::testing {

// Each path's action (and old path), relative to `root` when given: "Rename<-a/x".
inline std::map<std::string, std::string> Summary(const EventsMap& events, const std::string& root = "") {
  auto rel = [&](const std::string& p) {
    if (!root.empty() && p == root) return std::string(".");
    if (!root.empty() && p.starts_with(root + "/")) return p.substr(root.size() + 1);
    return p;
  };
  std::map<std::string, std::string> out;
  for (const auto& [path, e] : events) {
    std::string s(OpName(e.Action));
    if (!e.OldPath.empty()) s += "<-" + rel(e.OldPath);
    out[rel(path)] = s;
  }
  return out;
}

}  // namespace zx::watcher::testing
