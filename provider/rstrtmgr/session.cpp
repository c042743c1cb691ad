// Listing and closing the holders of files: one Restart Manager session per call, ended on
// every way out.

#include <algorithm>

#include <fmt/format.h>

#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"
#include "provider/kernel32/win32_call.hpp"
#include "provider/rstrtmgr/calls.hpp"
#include "provider/rstrtmgr/rstrtmgr.hpp"

namespace zx::skyfold::rstrtmgr {
namespace {

namespace rm = platform::restartmgr;
namespace win32 = platform::win32;

// A list that keeps changing would have the size question asked for ever; a few rounds are
// plenty for a list that only grew once or twice.
constexpr int kMaxListRounds = 8;
constexpr rm::DWORD kExePathRoom = 260;

zx::Error RmError(std::string_view what, rm::DWORD code) { return platform::fs::SystemError(code).wrap(what); }

zx::Status validateFilePaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return zx::fail("no paths provided");
  for (const auto& path : paths) {
    // A path that cannot be examined is left to the Restart Manager, which lists nobody for it.
    auto info = platform::fs::Stat(path);
    if (info && info->is_dir) return zx::fail(fmt::format("Restart Manager only supports files; path is a directory: {}", path));
  }
  return {};
}

std::string queryExePath(std::uint32_t pid, const zx::log::Entry& logEntry) {
  auto entry = logEntry.WithField("pid", pid);
  rm::HANDLE process = calls::OpenProcess(rm::PROCESS_QUERY_LIMITED_INFORMATION, 0, pid);
  if (process == nullptr) {
    entry.WithError(kernel32::LastWindowsError()).Error("[RstrtMgr] failed to open process");
    return "";
  }
  rm::WCHAR buffer[kExePathRoom];
  rm::DWORD size = kExePathRoom;
  std::string path;
  if (calls::QueryFullProcessImageNameW(process, 0, buffer, &size) == 0) {
    entry.WithError(kernel32::LastWindowsError()).Error("[RstrtMgr] failed to query process image path");
  } else {
    path = win32::FromWideLossy(std::u16string_view(buffer, size));
  }
  if (calls::CloseHandle(process) == 0) {
    entry.WithError(kernel32::LastWindowsError()).Error("[RstrtMgr] failed to close process handle");
  }
  return path;
}

std::string NameOf(const rm::WCHAR* text, std::size_t room) {
  std::u16string_view view(text, room);
  return win32::FromWideLossy(view.substr(0, view.find(u'\0')));
}

ProcessInfo Convert(const rm::RM_PROCESS_INFO& record, const zx::log::Entry& logEntry) {
  ProcessInfo info;
  info.PID = record.Process.dwProcessId;
  info.AppName = NameOf(record.strAppName, rm::CCH_RM_MAX_APP_NAME + 1);
  info.ServiceShortName = NameOf(record.strServiceShortName, rm::CCH_RM_MAX_SVC_NAME + 1);
  info.AppType = AppType{static_cast<std::uint32_t>(record.ApplicationType)};
  info.Restartable = record.bRestartable != 0;
  info.ExePath = queryExePath(info.PID, logEntry);
  return info;
}

zx::Result<std::vector<ProcessInfo>> listProcesses(rm::DWORD session, const zx::log::Entry& logEntry) {
  std::vector<rm::RM_PROCESS_INFO> records;
  rm::UINT needed = 0;
  rm::UINT count = 0;
  rm::DWORD reasons = 0;
  rm::DWORD result = calls::RmGetList(session, &needed, &count, nullptr, &reasons);
  for (int round = 1; result == win32::ERROR_MORE_DATA; ++round) {
    if (round > kMaxListRounds) break;
    records.assign(needed, rm::RM_PROCESS_INFO{});
    count = needed;
    result = calls::RmGetList(session, &needed, &count, records.data(), &reasons);
  }
  if (result != win32::ERROR_SUCCESS) return zx::fail(RmError("RmGetList failed", result));
  records.resize(std::min<std::size_t>(count, records.size()));
  std::vector<ProcessInfo> processes;
  for (const auto& record : records) processes.push_back(Convert(record, logEntry));
  return processes;
}

// A session with the files registered; ended when it goes.
class Session {
 public:
  static zx::Result<Session> Open(const std::vector<std::string>& paths, const zx::log::Entry& logEntry) {
    rm::DWORD handle = 0;
    rm::WCHAR key[rm::CCH_RM_SESSION_KEY + 1] = {};
    if (rm::DWORD r = calls::RmStartSession(&handle, 0, key); r != 0) return zx::fail(RmError("RmStartSession failed", r));
    Session session(handle, logEntry);
    std::vector<std::u16string> wide;
    for (const auto& path : paths) {
      auto w = path.find('\0') == std::string::npos ? win32::ToWide(path) : std::nullopt;
      if (!w) return zx::fail(fmt::format("failed to convert path to UTF16: {}", path));
      wide.push_back(std::move(*w));
    }
    std::vector<rm::LPCWSTR> names;
    for (const auto& w : wide) names.push_back(w.c_str());
    if (rm::DWORD r = calls::RmRegisterResources(handle, static_cast<rm::UINT>(names.size()), names.data()); r != 0) {
      return zx::fail(RmError("RmRegisterResources failed", r));
    }
    return session;
  }
  Session(Session&& other) noexcept : handle_(other.handle_), log_(other.log_), open_(other.open_) { other.open_ = false; }
  Session& operator=(Session&&) = delete;
  ~Session() {
    if (!open_) return;
    if (rm::DWORD r = calls::RmEndSession(handle_); r != 0) {
      log_.WithError(platform::fs::SystemError(r)).Error("[RstrtMgr] RmEndSession failed");
    }
  }
  rm::DWORD handle() const { return handle_; }

 private:
  Session(rm::DWORD handle, const zx::log::Entry& log) : handle_(handle), log_(log) {}
  rm::DWORD handle_;
  zx::log::Entry log_;
  bool open_ = true;
};

}  // namespace

zx::Result<std::vector<ProcessInfo>> GetLockingProcesses(const std::vector<std::string>& paths,
                                                         const zx::log::Entry& logEntry) {
  if (auto valid = validateFilePaths(paths); !valid) return zx::fail(valid.error());
  auto session = Session::Open(paths, logEntry);
  if (!session) return zx::fail(session.error());
  return listProcesses(session->handle(), logEntry);
}

ClosedProcesses CloseLockingProcesses(const std::vector<std::string>& paths, bool force, bool restartAfter,
                                      const zx::log::Entry& logEntry) {
  if (auto valid = validateFilePaths(paths); !valid) return {{}, zx::fail(valid.error())};
  auto session = Session::Open(paths, logEntry);
  if (!session) return {{}, zx::fail(session.error())};
  auto listed = listProcesses(session->handle(), logEntry);
  if (!listed) return {{}, zx::fail(listed.error())};
  ClosedProcesses closed{std::move(*listed), {}};
  if (closed.processes.empty()) return closed;
  logEntry.Info(fmt::format("[RstrtMgr] Shutting down {} locking process(es): {}", closed.processes.size(),
                            DescribeProcesses(closed.processes)));
  if (rm::DWORD r = calls::RmShutdown(session->handle(), force ? rm::RmForceShutdown : 0); r != 0) {
    closed.status = zx::fail(RmError("RmShutdown failed", r));
    return closed;
  }
  if (restartAfter) {
    if (rm::DWORD r = calls::RmRestart(session->handle()); r != 0) closed.status = zx::fail(RmError("RmRestart failed", r));
  }
  return closed;
}

}  // namespace zx::skyfold::rstrtmgr
