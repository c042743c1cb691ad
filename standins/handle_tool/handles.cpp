#include "standins/handle_tool/handles.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

#include <fmt/format.h>

namespace zx::handletool {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Numeric entries of a /proc folder.
std::vector<int> Numbers(const std::string& folder) {
  std::vector<int> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return out;
  while (auto* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    out.push_back(std::stoi(std::string(name)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ProcessName(int pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

std::string LinkTarget(const std::string& link) {
  std::string buf(4096, '\0');
  auto n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

std::vector<FileHandle> FindFileHandles(std::string_view nameFragment) {
  std::vector<FileHandle> found;
  const std::string fragment = Lower(nameFragment);
  for (int pid : Numbers("/proc")) {
    const std::string fds = fmt::format("/proc/{}/fd", pid);
    std::string process;
    for (int fd : Numbers(fds)) {
      std::string target = LinkTarget(fmt::format("{}/{}", fds, fd));
      // Only files: sockets, pipes and the like read "socket:[...]" and have no path.
      if (target.empty() || target.front() != '/') continue;
      if (Lower(target).find(fragment) == std::string::npos) continue;
      if (process.empty()) process = ProcessName(pid);
      found.push_back({process, pid, fd, target});
    }
  }
  return found;
}

std::string FormatHandles(const std::vector<FileHandle>& handles, bool banner) {
  std::string out;
  if (banner) {
    out += "\nNthandle v5.0 - Handle viewer\nCopyright (C) 1997-2022 Mark Russinovich\n"
           "Sysinternals - www.sysinternals.com\n\n";
  }
  if (handles.empty()) return out + "No matching handles found.\n";
  for (const auto& h : handles) {
    out += fmt::format("{:<19}pid: {:<7}type: File  {:>12X}: {}\n", h.process, h.pid, h.handle, h.path);
  }
  return out;
}

}  // namespace zx::handletool
