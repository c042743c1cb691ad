/*
 * Makes the short caller and time texts that the formatters put into a record. A function name is
 * cut out of the compiler's full signature in passes over the characters, then split at "::" and
 * joined again with dots. The functions keep no state, so threads may call them at the same time.
 */
#include "common/log/caller.hpp"

#include <time.h>

#include <array>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace zx::log {

std::string FunctionName(const std::source_location& loc) { return FunctionNameFromSignature(loc.function_name()); }

// For "std::map<int, int> zx::util::Get<long>(int)" the blank inside the first <> is skipped, so
// the name starts at "zx::util"; dropping <long> and "zx" leaves "util.Get".
std::string FunctionNameFromSignature(std::string_view full) {
  // The parameter list starts at the first '(' outside template arguments; the name runs
  // back from there to the last blank outside template arguments (the return type's end).
  int angle = 0;
  // A text without a parameter list is searched to its end.
  size_t open = full.size();
  for (size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (c == '(' && angle == 0) {
      open = i;
      break;
    }
  }
  angle = 0;
  size_t start = 0;
  for (size_t i = 0; i < open; ++i) {
    char c = full[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (c == ' ' && angle == 0) start = i + 1;
  }
  std::string name;
  angle = 0;
  for (size_t i = start; i < open; ++i) {
    char c = full[i];
    // A '>' that closes nothing is kept as part of the name, so "operator->" stays whole and the
    // depth never goes below 0.
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (angle == 0) name.push_back(c);
  }
  std::vector<std::string> parts;
  size_t pos = 0;
  // With `<=`, a name that is empty or ends in "::" gives one last empty part, which is dropped.
  while (pos <= name.size()) {
    size_t next = name.find("::", pos);
    std::string part = name.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (!part.empty() && part != "zx" && part != "{anonymous}") parts.push_back(part);
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('.');
    out += p;
  }
  return out;
}

std::string FileAndLine(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}", file, loc.line());
}

bool HasCaller(const std::source_location& loc) { return loc.line() != 0 || *loc.file_name() != '\0'; }

std::string LocalTime(std::chrono::system_clock::time_point t, const char* layout) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own buffer; localtime would share one between threads that
  // format at once.
  localtime_r(&secs, &tm);
  std::array<char, 128> buf{};
  // strftime returns 0 when the text and its end mark do not fit the 128 bytes, and the result is
  // then empty.
  std::size_t n = std::strftime(buf.data(), buf.size(), layout, &tm);
  return std::string(buf.data(), n);
}

}  // namespace zx::log
