#include "platform/restartmgr/restartmgr.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/fs/paths.hpp"
#include "platform/restartmgr/proc.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::restartmgr {
namespace {

struct FileId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FileId&) const = default;
};

struct ShutDown {
  int pid;
  bool restartable;
  std::optional<Launch> launch;
};

struct Session {
  std::set<FileId> files;
  std::vector<ShutDown> shut_down;
  bool was_shut_down = false;
};

struct State {
  std::mutex mu;
  std::map<DWORD, Session> sessions;  // guarded by mu
  DWORD next = 1;                     // guarded by mu
  unsigned most_open = 0;             // guarded by mu
  unsigned grow_rounds = 0;           // guarded by mu
  UINT last_reported = 0;             // guarded by mu
};

State& Sessions() {
  static State* state = new State;
  return *state;
}

// How long a shut-down waits for each application: 30 s, or ZX_RESTARTMGR_WAIT_MS for tests.
std::chrono::milliseconds ShutdownWait() {
  const char* v = std::getenv("ZX_RESTARTMGR_WAIT_MS");
  long ms = v ? std::strtol(v, nullptr, 10) : 0;
  return std::chrono::milliseconds(ms > 0 ? ms : 30000);
}

bool WaitForEnd(int pid, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (Running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void CopyName(const std::string& utf8, WCHAR* out, std::size_t room) {
  auto wide = win32::ToWide(utf8).value_or(u"");
  auto n = std::min(wide.size(), room - 1);
  std::copy_n(wide.begin(), n, out);
  out[n] = 0;
}

std::string CommandName(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

RM_PROCESS_INFO Describe(int pid) {
  RM_PROCESS_INFO info{};
  info.Process.dwProcessId = static_cast<DWORD>(pid);
  auto ticks = StartTicks(pid).value_or(0);
  info.Process.ProcessStartTime = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  auto app = RegisteredApplication(pid).value_or(Application{CommandName(pid), RmConsole, "", false});
  CopyName(app.name, info.strAppName, CCH_RM_MAX_APP_NAME + 1);
  CopyName(app.service, info.strServiceShortName, CCH_RM_MAX_SVC_NAME + 1);
  info.ApplicationType = app.type;
  info.bRestartable = app.restartable ? 1 : 0;
  return info;
}

std::vector<int> HoldersOf(const std::set<FileId>& files) {
  std::set<int> pids;
  for (const auto& f : files) {
    for (int pid : Holders(f.dev, f.ino)) pids.insert(pid);
  }
  return {pids.begin(), pids.end()};
}

// The files of a session, copied out so that the walk over every process's descriptors runs
// without the lock of all sessions: sessions are independent, and callers query many at once.
std::optional<std::set<FileId>> FilesOf(DWORD session) {
  auto& st = Sessions();
  std::lock_guard lock(st.mu);
  auto it = st.sessions.find(session);
  if (it == st.sessions.end()) return std::nullopt;
  return it->second.files;
}

}  // namespace

DWORD RmStartSession(DWORD* pSessionHandle, DWORD dwSessionFlags, WCHAR strSessionKey[]) {
  if (pSessionHandle == nullptr || strSessionKey == nullptr || dwSessionFlags != 0) return win32::ERROR_INVALID_PARAMETER;
  auto& st = Sessions();
  std::lock_guard lock(st.mu);
  if (st.sessions.size() >= kMaxSessions) return ERROR_MAX_SESSIONS_REACHED;
  DWORD handle = st.next++;
  st.sessions.emplace(handle, Session{});
  st.most_open = std::max(st.most_open, static_cast<unsigned>(st.sessions.size()));
  auto key = win32::ToWide(std::to_string(handle)).value_or(u"");
  std::copy(key.begin(), key.end(), strSessionKey);
  strSessionKey[key.size()] = 0;
  *pSessionHandle = handle;
  return win32::ERROR_SUCCESS;
}

DWORD RmEndSession(DWORD dwSessionHandle) {
  auto& st = Sessions();
  std::lock_guard lock(st.mu);
  return st.sessions.erase(dwSessionHandle) == 1 ? win32::ERROR_SUCCESS : win32::ERROR_INVALID_HANDLE;
}

DWORD RmRegisterResources(DWORD dwSessionHandle, UINT nFiles, LPCWSTR rgsFileNames[], UINT nApplications,
                          RM_UNIQUE_PROCESS[], UINT nServices, LPCWSTR[]) {
  if (nApplications != 0 || nServices != 0) return win32::ERROR_INVALID_PARAMETER;  // only files are served
  if (nFiles > 0 && rgsFileNames == nullptr) return win32::ERROR_INVALID_PARAMETER;
  std::set<FileId> files;
  for (UINT i = 0; i < nFiles; ++i) {
    auto utf8 = rgsFileNames[i] ? win32::FromWide(rgsFileNames[i]) : std::nullopt;
    if (!utf8) return win32::ERROR_INVALID_PARAMETER;
    // A file that does not exist is held by nobody: registering it is no error.
    auto native = fs::Resolve(*utf8);
    struct stat s{};
    if (native && ::stat(native->c_str(), &s) == 0) files.insert({s.st_dev, s.st_ino});
  }
  auto& st = Sessions();
  std::lock_guard lock(st.mu);
  auto it = st.sessions.find(dwSessionHandle);
  if (it == st.sessions.end()) return win32::ERROR_INVALID_HANDLE;
  it->second.files.insert(files.begin(), files.end());
  return win32::ERROR_SUCCESS;
}

DWORD RmGetList(DWORD dwSessionHandle, UINT* pnProcInfoNeeded, UINT* pnProcInfo, RM_PROCESS_INFO rgAffectedApps[],
                DWORD* lpdwRebootReasons) {
  if (pnProcInfoNeeded == nullptr || pnProcInfo == nullptr || lpdwRebootReasons == nullptr) {
    return win32::ERROR_INVALID_PARAMETER;
  }
  if (*pnProcInfo > 0 && rgAffectedApps == nullptr) return win32::ERROR_INVALID_PARAMETER;
  auto files = FilesOf(dwSessionHandle);
  if (!files) return win32::ERROR_INVALID_HANDLE;
  std::vector<RM_PROCESS_INFO> list;
  for (int pid : HoldersOf(*files)) list.push_back(Describe(pid));
  auto& st = Sessions();
  {
    std::lock_guard lock(st.mu);
    if (st.grow_rounds > 0) {
      // The test asked for a list that changes under the caller: one holder more than last told.
      --st.grow_rounds;
      if (list.size() <= st.last_reported) list.resize(st.last_reported + 1, Describe(::getpid()));
    }
    st.last_reported = static_cast<UINT>(list.size());
  }
  *lpdwRebootReasons = 0;
  *pnProcInfoNeeded = static_cast<UINT>(list.size());
  if (list.size() > *pnProcInfo) {
    *pnProcInfo = 0;
    return win32::ERROR_MORE_DATA;
  }
  std::copy(list.begin(), list.end(), rgAffectedApps);
  *pnProcInfo = static_cast<UINT>(list.size());
  return win32::ERROR_SUCCESS;
}

DWORD RmShutdown(DWORD dwSessionHandle, ULONG lActionFlags, RM_WRITE_STATUS_CALLBACK fnStatus) {
  auto files = FilesOf(dwSessionHandle);
  if (!files) return win32::ERROR_INVALID_HANDLE;
  const std::vector<int> holders = HoldersOf(*files);
  auto& st = Sessions();
  std::vector<ShutDown> ended;
  bool stayed = false;
  const auto wait = ShutdownWait();
  for (int pid : holders) {
    auto app = RegisteredApplication(pid);
    ShutDown record{pid, app && app->restartable, LaunchOf(pid)};
    if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) return win32::ERROR_ACCESS_DENIED;
    if (!WaitForEnd(pid, wait)) {
      if ((lActionFlags & RmForceShutdown) == 0) {
        stayed = true;
        continue;
      }
      ::kill(pid, SIGKILL);
      WaitForEnd(pid, wait);
    }
    ended.push_back(std::move(record));
  }
  if (fnStatus) fnStatus(100);
  std::lock_guard lock(st.mu);
  auto it = st.sessions.find(dwSessionHandle);
  if (it == st.sessions.end()) return win32::ERROR_INVALID_HANDLE;
  it->second.was_shut_down = true;
  it->second.shut_down.insert(it->second.shut_down.end(), ended.begin(), ended.end());
  return stayed ? ERROR_FAIL_SHUTDOWN : win32::ERROR_SUCCESS;
}

DWORD RmRestart(DWORD dwSessionHandle, DWORD dwRestartFlags, RM_WRITE_STATUS_CALLBACK fnStatus) {
  if (dwRestartFlags != 0) return win32::ERROR_INVALID_PARAMETER;
  auto& st = Sessions();
  std::vector<ShutDown> ended;
  {
    std::lock_guard lock(st.mu);
    auto it = st.sessions.find(dwSessionHandle);
    if (it == st.sessions.end()) return win32::ERROR_INVALID_HANDLE;
    if (!it->second.was_shut_down) return ERROR_REQUEST_OUT_OF_SEQUENCE;
    ended = std::move(it->second.shut_down);
    it->second.shut_down.clear();
  }
  bool failed = false;
  for (const auto& e : ended) {
    if (!e.restartable) continue;
    if (!e.launch || !Relaunch(*e.launch)) failed = true;
  }
  if (fnStatus) fnStatus(100);
  return failed ? ERROR_FAIL_RESTART : win32::ERROR_SUCCESS;
}

namespace testing {

void GrowListOnNextCalls(unsigned rounds) {
  auto& st = Sessions();
  std::lock_guard lock(st.mu);
  st.grow_rounds = rounds;
  st.last_reported = 0;
}

unsigned MostSessionsOpen() {
  auto& st = Sessions();
  std::lock_guard lock(st.mu);
  return st.most_open;
}

void ResetMostSessionsOpen() {
  auto& st = Sessions();
  std::lock_guard lock(st.mu);
  st.most_open = static_cast<unsigned>(st.sessions.size());
}

}  // namespace testing
}  // namespace zx::platform::restartmgr
