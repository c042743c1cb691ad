/*
 * Wraps a CLI11 parser so that each adding method binds one of the caller's variables by reference
 * and returns the object for chaining. Parse then writes into those variables, so they must still
 * be alive when it runs.
 */
#include "bench/args.hpp"

#include <charconv>

#include <CLI/CLI.hpp>

namespace zx::bench {
namespace {

// Whole numbers from least to most, said in the help as a person would say it.
CLI::Validator Bounds(std::size_t least, std::size_t most) {
  // Without an upper limit the text is "at least 1" rather than a range ending in the largest
  // std::size_t.
  const std::string shown = most == std::numeric_limits<std::size_t>::max()
                                ? "at least " + std::to_string(least)
                                : std::to_string(least) + " to " + std::to_string(most);
  return CLI::Validator(
      [least, most, shown](std::string& text) -> std::string {
        std::size_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars stops at the first character that does not fit, so "12x" parses as 12 and
        // only the end check refuses it. A number too large for std::size_t sets ec and gets the
        // same message.
        if (ec != std::errc() || end != text.data() + text.size()) return "not a whole number: " + text;
        if (value < least || value > most) return text + " is not " + shown;
        // CLI11 takes an empty string as acceptance.
        return {};
      },
      shown);
}

}  // namespace

Args::Args(const std::string& description) : app_(std::make_unique<CLI::App>(description)) {}

// Defined here, where CLI::App is complete, because unique_ptr cannot delete the type the header
// only declares.
Args::~Args() = default;

Args& Args::Number(const std::string& name, std::size_t& value, const std::string& help, std::size_t least,
                   std::size_t most) {
  // The default shown in the help is read from value now, so it must be set before this call.
  app_->add_option(name, value, help)->check(Bounds(least, most))->capture_default_str();
  return *this;
}

Args& Args::Numbers(const std::string& name, std::vector<std::size_t>& values, const std::string& help) {
  app_->add_option(name, values, help)->check(Bounds(1, std::numeric_limits<std::size_t>::max()));
  return *this;
}

Args& Args::Text(const std::string& name, std::string& value, const std::string& help) {
  app_->add_option(name, value, help);
  return *this;
}

Args& Args::Flag(const std::string& name, bool& value, const std::string& help) {
  app_->add_flag(name, value, help);
  return *this;
}

std::optional<int> Args::Parse(int argc, char** argv) {
  try {
    app_->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app_->exit(e);
    return status == 0 ? 0 : 2;
  }
  return std::nullopt;
}

}  // namespace zx::bench
