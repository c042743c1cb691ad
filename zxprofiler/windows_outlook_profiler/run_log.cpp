#include "zxprofiler/windows_outlook_profiler/run_log.hpp"

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/library.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace win32 = platform::win32;

// Every write lands at the end: the handle has no right to overwrite.
constexpr win32::DWORD kAppendOnly = win32::FILE_APPEND_DATA | win32::FILE_WRITE_EA | win32::FILE_WRITE_ATTRIBUTES |
                                     win32::READ_CONTROL | win32::SYNCHRONIZE;

void ToStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

RunLog::RunLog(const std::string& path)
    : file_(win32::CreateFileA(path.c_str(), kAppendOnly, win32::FILE_SHARE_READ, nullptr, win32::OPEN_ALWAYS,
                               win32::FILE_ATTRIBUTE_NORMAL, nullptr)) {
  if (file_ != win32::INVALID_HANDLE_VALUE) return;
  auto code = win32::GetLastError();
  ToStderr("Failed to open log file: " + path);
  ToStderr("Last Error: " + std::to_string(code));
}

RunLog::~RunLog() {
  if (file_ != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(file_);
}

void RunLog::write(std::string_view message) {
  message = message.substr(0, message.find('\0'));
  ToStderr(message);
  if (file_ == win32::INVALID_HANDLE_VALUE) {
    ToStderr("Not writing to log!");
    return;
  }
  std::string line(message);
  line += '\n';
  win32::DWORD written = 0;
  if (!win32::WriteFile(file_, line.data(), static_cast<win32::DWORD>(line.size()), &written, nullptr)) {
    auto code = win32::GetLastError();
    ToStderr("Write to log failed!");
    ToStderr("Last Error: " + std::to_string(code));
  }
  if (!win32::FlushFileBuffers(file_)) ToStderr("FlushFileBuffers failed: " + std::to_string(win32::GetLastError()));
}

std::string RunLog::PathBesideExecutable() {
  // A longer path comes back cut: its folder then seldom exists, the open fails with its
  // message and the run goes on without a log file.
  char module[261] = {};
  win32::GetModuleFileNameA(nullptr, module, sizeof module);
  std::string path = module;
  auto cut = path.find_last_of("\\/");
  std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  return folder + "zxprofiler.log";
}

RunLog& Log() {
  static RunLog log(RunLog::PathBesideExecutable());
  return log;
}

std::string RunDateText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return "0";
  char text[30];
  if (std::strftime(text, sizeof text, "%a %m/%d/%Y %I:%M %p ", &local) == 0) return "0";
  return text;
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
