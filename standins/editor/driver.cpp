#include "standins/editor/driver.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/test_wait.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "platform/fs/process.hpp"

namespace zx::editor {

namespace sfs = std::filesystem;

namespace {

// Alive, and no zombie: an editor that was killed may wait for a parent that never reaps it.
bool Alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string ControlDir() {
  const char* dir = ::getenv("ZX_EDITOR_CONTROL_DIR");
  return dir ? dir : "";
}

}  // namespace

std::string EditorProgram() { return ZX_EDITOR_BIN; }

Result<std::string> InstallEditor(const std::string& folder, const std::string& name) {
  std::string link = folder + "/" + name;
  std::error_code ec;
  sfs::create_directories(folder, ec);
  sfs::remove(link, ec);
  sfs::create_symlink(EditorProgram(), link, ec);
  if (ec) return fail(fmt::format("install editor {}: {}", link, ec.message()));
  return link;
}

void UseControlDir(const std::string& folder) {
  std::error_code ec;
  sfs::create_directories(folder, ec);
  ::setenv("ZX_EDITOR_CONTROL_DIR", folder.c_str(), 1);
}

Result<Editor> Editor::Find(const std::string& path, std::chrono::milliseconds timeout) {
  const std::string dir = ControlDir();
  if (dir.empty()) return fail("no editor control folder: call UseControlDir first");
  std::optional<Editor> found;
  zx::testing::WaitFor([&] {
    std::error_code ec;
    for (const auto& entry : sfs::directory_iterator(dir, ec)) {
      if (entry.path().extension() != ".editor") continue;
      std::ifstream in(entry.path());
      int pid = 0;
      std::uint16_t port = 0;
      in >> pid >> port;
      in.ignore(1);
      // An editor that was killed leaves its record behind.
      if (!in || !Alive(pid)) continue;
      for (std::string held; std::getline(in, held);) {
        if (held == path) {
          found = Editor(pid, port, held, entry.path().string());
          return true;
        }
      }
    }
    return false;
  }, timeout);
  if (!found) return fail(fmt::format("no editor holds {}", path));
  return *found;
}

Result<Editor> Editor::Open(const std::string& program, const std::string& path) { return Open(program, {}, {path}); }

Result<Editor> Editor::Open(const std::string& program, const std::vector<std::string>& options,
                            const std::vector<std::string>& paths) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), paths.begin(), paths.end());
  auto started = platform::fs::RunProgram(argv);
  if (!started) return fail(started.error());
  if (started->exit_code != 0) return fail(fmt::format("{} {}: {}", program, paths.front(), started->output));
  return Find(paths.front());
}

bool Editor::Running() const { return Alive(pid_); }

Status Editor::put(const std::string& what, const std::string& body) const {
  const std::string url = fmt::format("http://127.0.0.1:{}/{}", port_, what);
  httpclient::Request request;
  request.method = "PUT";
  request.url = url;
  request.body = body;
  auto r = httpclient::httpClient().Do(request);
  if (!r) return fail(r.error());
  if (r->status != 200) return fail(fmt::format("editor {}: {} {}", what, r->status, r->body));
  return {};
}

Status Editor::Save(std::string_view content) const { return put("write", std::string(content)); }

Status Editor::Close() const {
  if (auto s = put("close", ""); !s) return s;
  // The editor removes its record once the file is closed.
  if (!zx::testing::WaitFor([&] { return !sfs::exists(record_); })) {
    return fail(fmt::format("editor {} did not end", pid_));
  }
  return {};
}

}  // namespace zx::editor
