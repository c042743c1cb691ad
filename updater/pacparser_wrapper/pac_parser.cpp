#include "updater/pacparser_wrapper/pac_parser.hpp"

#include <pacparser.h>

#include <cstdio>

#include "common/url/url.hpp"
#include "common/utf8.hpp"

#if defined(__SANITIZE_ADDRESS__)
// pacparser keeps the escaped copies of every URL and host it was asked about; the processes that
// load it are short-lived, so the leak checker is told to look past them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpacparser.so\n"; }
#endif

namespace zx::updater::pacparser_wrapper {

std::expected<PacParser, std::string> PacParser::create(std::string_view script) {
  // The engine reads a C string: a NUL would quietly cut the script short.
  if (script.find('\0') != std::string_view::npos) return std::unexpected("pac script contains a NUL character!");
  const std::string text(script);
  if (pacparser_init() != 1) {
    pacparser_cleanup();
    return std::unexpected("js context initialization failed!");
  }
  if (pacparser_parse_pac_string(text.c_str()) != 1) {
    pacparser_cleanup();
    return std::unexpected("pac parse failed!");
  }
  return PacParser();
}

PacParser::PacParser(PacParser&& other) noexcept : loaded_(other.loaded_) { other.loaded_ = false; }

PacParser::~PacParser() {
  if (loaded_) pacparser_cleanup();
}

std::expected<std::string, std::string> PacParser::find_proxy(std::string_view url) {
  auto parsed = url::parse_url(url);
  if (!parsed) {
    std::printf("%s\n", parsed.error().message().c_str());
    std::fflush(stdout);
    return std::unexpected("invalid url!");
  }
  if (parsed->host.empty()) return std::unexpected("url has no host!");
  // The engine gives nothing when the script's function is missing or throws, or when the host
  // holds a quote it cannot pass on.
  const char* answer = pacparser_find_proxy(parsed->text.c_str(), parsed->host.c_str());
  if (answer == nullptr) return std::unexpected("pac script gave no answer!");
  return utf8::Lossy(answer);
}

}  // namespace zx::updater::pacparser_wrapper
