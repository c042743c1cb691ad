#include "navwatch/src/main/settings.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace zx::navwatch::main {
namespace {

struct EnvValue {
  bool set = false;
  bool unicode = true;
  std::string trimmed;
};

EnvValue read_env(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return {};
  std::string_view v(raw);
  if (!utf8::Valid(v)) return {true, false, {}};
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return {true, true, std::string(v)};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view mode_name(RunMode mode) {
  switch (mode) {
    case RunMode::prod: return "prod";
    case RunMode::staging: return "staging";
    case RunMode::dev: return "dev";
  }
  return "prod";
}

std::uint16_t default_port(RunMode mode) { return static_cast<std::uint16_t>(8765 + static_cast<int>(mode)); }

Result<Args> parse_args(std::span<const std::string> args) {
  Args out;
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") return Args{.help = true};
  }
  for (const auto& a : args) {
    if (a == "--version") return Args{.version = true};
  }
  for (const auto& a : args) {
    if (a != "--stdout") return fail("unknown argument: " + a);
  }
  out.to_stdout = !args.empty();
  return out;
}

Result<RunMode> read_mode() {
  constexpr std::string_view kExpected = "expected one of: prod, staging, dev";
  const EnvValue v = read_env(kModeVariable);
  if (!v.set) return RunMode::prod;
  if (!v.unicode) return fail(fmt::format("invalid MODE value: non-unicode content; {}", kExpected));
  for (RunMode m : {RunMode::prod, RunMode::staging, RunMode::dev}) {
    if (v.trimmed == mode_name(m)) return m;
  }
  return fail(fmt::format("invalid MODE value '{}'; {}", v.trimmed, kExpected));
}

Result<std::uint16_t> read_port_override(RunMode mode) {
  constexpr std::string_view kExpected = "expected an integer port between 0 and 65535";
  const EnvValue v = read_env(kPortVariable);
  if (!v.set) return default_port(mode);
  if (!v.unicode) return fail(fmt::format("invalid {} value: non-unicode content; {}", kPortVariable, kExpected));
  if (auto port = parse_port(v.trimmed)) return *port;
  return fail(fmt::format("invalid {} value '{}'; {}", kPortVariable, v.trimmed, kExpected));
}

}  // namespace zx::navwatch::main
