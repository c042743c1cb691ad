#include "platform/shell/shell_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/fs/state_dir.hpp"

namespace zx::platform::shell {
namespace {

Result<std::string> RecordFile() {
  if (const char* file = std::getenv("ZX_SHELL_RECORD"); file != nullptr && *file != '\0') return std::string(file);
  auto dir = fs::WindowsStateDir();
  if (!dir) return fail(dir.error());
  return *dir + "/shell_record.jsonl";
}

}  // namespace

Status RecordShellCall(const ShellCall& call) {
  auto file = RecordFile();
  if (!file) return fail(file.error());
  nlohmann::json line{{"call", call.call},   {"event", call.event},           {"flags", call.flags},
                      {"verb", call.verb},   {"item", call.item},             {"parameters", call.parameters},
                      {"show", call.show}};
  // One write of a whole line to a file opened for appending, so that lines of several
  // processes never mix.
  std::string text = line.dump() + "\n";
  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot open the shell record " + *file);
  bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!whole) return fail("cannot write the shell record " + *file);
  return {};
}

namespace testing {

std::vector<ShellCall> RecordedShellCalls() {
  std::vector<ShellCall> calls;
  auto file = RecordFile();
  if (!file) return calls;
  std::ifstream in(*file);
  for (std::string text; std::getline(in, text);) {
    auto line = nlohmann::json::parse(text, nullptr, false);
    if (!line.is_object()) continue;
    calls.push_back(ShellCall{line.value("call", ""), line.value("event", 0L), line.value("flags", 0u),
                              line.value("verb", ""), line.value("item", ""), line.value("parameters", ""),
                              line.value("show", 0)});
  }
  return calls;
}

void ClearShellRecord() {
  if (auto file = RecordFile()) ::unlink(file->c_str());
}

}  // namespace testing

}  // namespace zx::platform::shell
