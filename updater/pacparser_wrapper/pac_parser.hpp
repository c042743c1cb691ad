#pragma once

// A proxy auto-config script loaded into pacparser's JavaScript engine, asked for the proxies
// of one URL at a time. The engine is global to the process: at most one PacParser may exist at
// once, used from one thread at a time. Downloaded scripts are evaluated only inside the
// short-lived helper program (updater_pac), never in the service itself.

#include <expected>
#include <string>
#include <string_view>

namespace zx::updater::pacparser_wrapper {

class PacParser {
 public:
  // Initialises the engine and loads the script; a failure leaves no engine state behind.
  static std::expected<PacParser, std::string> create(std::string_view script);
  ~PacParser();
  PacParser(PacParser&& other) noexcept;
  PacParser& operator=(PacParser&&) = delete;
  PacParser(const PacParser&) = delete;
  PacParser& operator=(const PacParser&) = delete;

  // The script's answer for the URL, as the script gave it ("PROXY host:port; DIRECT"). The
  // engine sees the URL as the URL parser writes it out, and its host.
  std::expected<std::string, std::string> find_proxy(std::string_view url);

 private:
  PacParser() = default;
  bool loaded_ = true;
};

}  // namespace zx::updater::pacparser_wrapper
