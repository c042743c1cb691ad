#include "platform/com/local_activation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/line_socket.hpp"
#include "platform/com/local_wire.hpp"
#include "platform/fs/state_dir.hpp"
#include "platform/registry/registry.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/guid_text.hpp"

extern char** environ;

namespace zx::platform::com::local {
namespace {

namespace reg = registry;

// The program of the class's LocalServer32 entry (its command line up to the first blank, or
// the quoted part), the current user's classes first; empty when neither names one.
std::string RegisteredServer(const CLSID& clsid) {
  const std::string key = "CLSID\\" + win32::GUIDToString(clsid) + "\\LocalServer32";
  const std::pair<reg::HKEY, std::string> places[] = {{reg::HKEY_CURRENT_USER, "Software\\Classes\\" + key},
                                                      {reg::HKEY_CLASSES_ROOT, key}};
  for (const auto& [root, path] : places) {
    reg::HKEY k = nullptr;
    if (reg::RegOpenKeyExA(root, path.c_str(), 0, reg::KEY_READ, &k) != win32::ERROR_SUCCESS) continue;
    char value[4096] = {};
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    const auto status = reg::RegQueryValueExA(k, "", nullptr, &type, reinterpret_cast<win32::BYTE*>(value), &size);
    reg::RegCloseKey(k);
    if (status != win32::ERROR_SUCCESS || (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ)) continue;
    std::string line(value);
    if (line.starts_with('"')) return line.substr(1, line.find('"', 1) - 1);
    return line.substr(0, line.find(' '));
  }
  return {};
}

// Starts the server as COM does, with "-Embedding" and the socket it is to serve named in its
// environment, and waits until it listens: false when it cannot start, ends first or does not
// come up in time.
bool StartServer(const std::string& program, const std::string& socket) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("ZX_COM_SERVER_SOCKET=")) env.emplace_back(*e);
  }
  env.push_back("ZX_COM_SERVER_SOCKET=" + socket);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program, arg1 = "-Embedding";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  // The server outlives its first client and is nobody's child or terminal job: it holds none of
  // the client's standard streams (a client read through a pipe would never see its end).
  posix_spawn_file_actions_t streams;
  posix_spawn_file_actions_init(&streams);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&streams, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The server outlives its activator: none of the activator's descriptors may go with it.
  posix_spawn_file_actions_addclosefrom_np(&streams, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &streams, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&streams);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    auto probe = line_socket::Call(socket, "{}", kMaxLine);
    if (probe || !probe.error().is(line_socket::kNoListener)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

Result<std::string> SocketPath(const CLSID& clsid) {
  auto dir = fs::WindowsStateDir();
  if (!dir) return fail(dir.error());
  return *dir + "/" + win32::GUIDToString(clsid) + ".sock";
}

Result<Answer> Call(const Request& request) {
  auto path = SocketPath(request.clsid);
  if (!path) return fail(path.error());
  auto line = line_socket::Call(*path, RequestJson(request), kMaxLine);
  if (!line && line.error().is(line_socket::kNoListener)) {
    const std::string program = RegisteredServer(request.clsid);
    if (program.empty()) return Answer{.hr = REGDB_E_CLASSNOTREG, .failedCall = "CoCreateInstance"};
    if (!StartServer(program, *path)) return Answer{.hr = CO_E_SERVER_EXEC_FAILURE, .failedCall = "CoCreateInstance"};
    line = line_socket::Call(*path, RequestJson(request), kMaxLine);
  }
  if (!line) {
    if (line.error().is(line_socket::kNoListener)) return Answer{.hr = REGDB_E_CLASSNOTREG, .failedCall = "CoCreateInstance"};
    return fail(line.error().wrap("local server"));
  }
  return AnswerFrom(*line);
}

}  // namespace zx::platform::com::local
