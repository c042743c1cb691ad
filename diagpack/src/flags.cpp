#include "diagpack/src/flags.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace zx::diagpack {
namespace {

struct Option {
  std::string_view name;
  bool isBool;
  std::string_view help;
};

// In the order the usage lists them.
constexpr Option kOptions[] = {
    {"o", false, "Set output filepath."},
    {"u", false, "Set the caller user of this program. Default to current one."},
    {"v", true, "Display the version and exits"},
};

const Option* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

void set(Flags& flags, std::string_view name, std::string value) {
  if (name == "o") flags.Outpath = std::move(value);
  if (name == "u") flags.Username = std::move(value);
}

}  // namespace

std::string usageText(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : kOptions) {
    if (o.isBool) {
      out += fmt::format("  -{}\t{}\n", o.name, o.help);
    } else {
      out += fmt::format("  -{} string\n    \t{}\n", o.name, o.help);
    }
  }
  return out;
}

std::variant<Flags, FlagsExit> parseFlags(const std::vector<std::string>& args, std::ostream& err) {
  std::string program = args.empty() ? std::string("diagpack") : args[0];
  auto failed = [&](const std::string& message) {
    err << message << "\n" << usageText(program);
    return FlagsExit{2};
  };
  Flags flags;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = word[1] == '-' ? 2 : 1;
    if (dashes == 2 && word.size() == 2) break;  // "--" ends the options
    std::string_view body = word.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return failed(fmt::format("bad flag syntax: {}", word));
    std::optional<std::string_view> value;
    std::string_view name = body;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Option* option = findOption(name);
    if (option == nullptr && name == "version" && !value) {
      flags.ShowProgramVersion = true;
      continue;
    }
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        err << usageText(program);
        return FlagsExit{2};
      }
      return failed(fmt::format("flag provided but not defined: -{}", name));
    }
    if (option->isBool) {
      auto on = value ? parseBool(*value) : std::optional<bool>(true);
      if (!on) return failed(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      flags.ShowVersion = *on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return failed(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    set(flags, name, std::string(*value));
  }
  return flags;
}

}  // namespace zx::diagpack
