// The stand-in's table of applications: one file per process in the stand-ins' state folder,
// naming the process by its pid and start time so that a reused pid does not inherit a record.

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "platform/fs/state_dir.hpp"
#include "platform/restartmgr/proc.hpp"
#include "platform/restartmgr/restartmgr.hpp"

namespace zx::platform::restartmgr {
namespace {

Result<std::string> RecordPath(int pid) {
  auto dir = fs::WindowsStateSubdir("restartmgr");
  if (!dir) return fail(dir.error());
  return fmt::format("{}/{}.app", *dir, pid);
}

}  // namespace

Status RegisterApplication(const Application& app) {
  auto path = RecordPath(::getpid());
  if (!path) return fail(path.error());
  auto started = StartTicks(::getpid());
  if (!started) return fail("cannot read this process's start time");
  const std::string tmp = *path + ".tmp";
  {
    std::ofstream out(tmp);
    out << *started << "\n" << static_cast<DWORD>(app.type) << "\n" << (app.restartable ? 1 : 0) << "\n"
        << app.service << "\n" << app.name << "\n";
    if (!out) return fail(fmt::format("cannot write {}", tmp));
  }
  if (std::rename(tmp.c_str(), path->c_str()) != 0) return fail(fmt::format("cannot write {}", *path));
  return {};
}

std::optional<Application> RegisteredApplication(int pid) {
  auto path = RecordPath(pid);
  if (!path) return std::nullopt;
  std::ifstream in(*path);
  unsigned long long started = 0;
  DWORD type = 0;
  int restartable = 0;
  Application app;
  in >> started >> type >> restartable;
  in.ignore(1);
  std::getline(in, app.service);
  std::getline(in, app.name);
  if (!in || StartTicks(pid) != started) return std::nullopt;
  app.type = static_cast<RM_APP_TYPE>(type);
  app.restartable = restartable != 0;
  return app;
}

}  // namespace zx::platform::restartmgr
