#include "navwatch/src/main/log_files.hpp"

#include <cstdlib>

#include "common/utf8.hpp"
#include "platform/fs/paths.hpp"

namespace zx::navwatch::main {

namespace fs = platform::fs;

Result<std::string> logs_dir() {
  constexpr const char* kNotDefined = "LocalAppData environment variable is not defined";
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr) return fail(Error("environment variable not found").wrap_as(kNotDefined));
  if (!utf8::Valid(base)) return fail(Error("environment variable was not valid unicode").wrap_as(kNotDefined));
  return fs::Join(fs::Join(fs::Join(base, "Zembrix"), "drive"), "logs");
}

Status create_logs_dir(const std::string& dir) {
  if (auto made = fs::MkdirAll(dir); !made) return fail(made.error().wrap_as("failed to create logs directory"));
  return {};
}

Result<fs::File> open_log_file(const std::string& path) { return fs::Open(path, fs::kWrite | fs::kCreate | fs::kAppend); }

}  // namespace zx::navwatch::main
