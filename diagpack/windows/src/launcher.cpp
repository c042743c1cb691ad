#include "diagpack/windows/src/launcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <source_location>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/log/caller.hpp"
#include "diagpack/src/tools.hpp"
#include "diagpack/src/zipper.hpp"
#include "diagpack/windows/src/embedded_files.hpp"
#include "platform/cmdline/command_line.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/paths.hpp"
#include "platform/fs/process.hpp"
#include "platform/security/process_account.hpp"
#include "platform/win32/wide.hpp"

namespace zx::diagpack::launcher {
namespace {

// A record as the standard logger writes it: date, time and the place that wrote it.
void logRecord(std::ostream& err, std::string_view message,
               std::source_location where = std::source_location::current()) {
  err << log::LocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S") << " " << log::FileAndLine(where)
      << ": " << message << "\n";
}

// A single-quoted PowerShell literal; PowerShell takes each of these characters as a quote and
// a doubled one as the character itself.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t quote = text.compare(i, 1, "'") == 0 ? 1 : 0;
    for (std::string_view q : {"\u2018", "\u2019", "\u201A", "\u201B"}) {
      if (text.compare(i, q.size(), q) == 0) quote = q.size();
    }
    if (quote > 0) {
      out.append(text.substr(i, quote));
      out.append(text.substr(i, quote));
      i += quote - 1;
      continue;
    }
    out += text[i];
  }
  return out + "'";
}

// The temporary executable, removed when the launcher is done with it, however it ends.
class TemporaryExecutable {
 public:
  static Result<TemporaryExecutable> Create(std::string_view bytes) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return fail(ec.message());
    std::random_device seed;
    std::mt19937 random(seed());
    for (int tries = 0; tries < 10000; ++tries) {
      std::string path = (dir / fmt::format("Zembrix_diagpack.{}.exe", random())).string();
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
      TemporaryExecutable file(path);
      platform::fs::File out(fd, path);
      if (auto written = out.WriteAll(bytes); !written) return fail(written.error());
      if (auto closed = out.Close(); !closed) return fail(closed.error());
      return file;
    }
    return fail("pattern Zembrix_diagpack.*.exe: no free name");
  }
  TemporaryExecutable(TemporaryExecutable&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TemporaryExecutable& operator=(TemporaryExecutable&&) = delete;
  ~TemporaryExecutable() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TemporaryExecutable(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

std::string elevationScript(std::string_view program, std::string_view arguments) {
  return fmt::format(
      "$p = Start-Process -FilePath {} -ArgumentList {} -Verb RunAs -Wait -WindowStyle Hidden -PassThru; exit $p.ExitCode",
      literal(program), literal(arguments));
}

std::string encodeCommand(std::string_view script) {
  auto wide = platform::win32::ToWide(script).value_or(u"");
  std::string bytes;
  for (char16_t unit : wide) {
    bytes += static_cast<char>(unit & 0xff);
    bytes += static_cast<char>(unit >> 8);
  }
  return base64::encode(bytes);
}

int run(std::ostream& err) {
  auto carried = embedded::Namespace::Open("default");
  if (!carried) {
    logRecord(err, carried.error().message());
    return 1;
  }
  auto collector = carried->ReadFile("/diagpack.exe");
  if (!collector) {
    logRecord(err, collector.error().message());
    return 1;
  }
  auto executable = TemporaryExecutable::Create(*collector);
  if (!executable) {
    logRecord(err, executable.error().message());
    return 1;
  }
  auto account = platform::security::CurrentProcessAccount();
  if (!account) {
    err << account.error().wrap("Error getting the current user").message() << "\n";
    return 2;
  }
  // The archive goes to the Desktop of the user who asked for it, also when the elevation ran
  // under an administrator's account.
  const std::string arguments = fmt::format("-u {} -o {}", platform::cmdline::QuoteArgument(account->name),
                                            platform::cmdline::QuoteArgument(desktopArchivePath(account->home)));
  auto powershell = platform::fs::Resolve(platform::fs::kPowerShellPath);
  if (!powershell) {
    err << powershell.error().wrap("Error executing powershell").message() << "\n";
    return 2;
  }
  auto status = platform::fs::RunProgramAttached(
      {*powershell, "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-ExecutionPolicy", "bypass",
       "-EncodedCommand", encodeCommand(elevationScript(executable->path(), arguments))});
  if (!status) {
    err << status.error().wrap("Error executing powershell").message() << "\n";
    return 2;
  }
  if (*status != 0) {
    err << Error(fmt::format("exit status {}", *status)).wrap("Error executing powershell").message() << "\n";
    return 2;
  }
  return 0;
}

}  // namespace zx::diagpack::launcher
