/*
 * Maps a mode's name to its loopback endpoints and, outside prod, lets environment variables
 * replace them. Every lookup goes through one constant table, and an unknown name gives empty text
 * or an empty record instead of an error.
 */
#include "provider/drive_interface/drivehttp/mode.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace zx::skyfold::drivehttp {

namespace {

// The pointer leads into a static table that is never changed, so it stays valid after the call;
// null means the name is no mode.
const ZxConfig* fixedConfig(const std::string& mode) {
  static const std::map<std::string, ZxConfig> table = {
      {"prod", {"http://127.0.0.1:4003", "http://127.0.0.1:4420", 4420, 8765}},
      {"staging", {"http://127.0.0.1:6003", "http://127.0.0.1:6220", 6220, 8766}},
      {"dev", {"http://127.0.0.1:2003", "http://127.0.0.1:2420", 2420, 8767}},
  };
  auto it = table.find(mode);
  return it == table.end() ? nullptr : &it->second;
}

// The variable's value when it is set and not empty.
const char* developmentAddress(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string ZembrixMode::GetLocalWebAddrFromMode() const {
  const ZxConfig* c = fixedConfig(name);
  return c ? c->LocalWebappAddress : std::string();
}

std::string ZembrixMode::GetDriveAddrFromMode() const {
  const ZxConfig* c = fixedConfig(name);
  return c ? c->DriveDaemonAddr : std::string();
}

const std::map<std::string, ZembrixMode>& ZXModeMap() {
  static const std::map<std::string, ZembrixMode> modes = {
      {ModeProd.name, ModeProd}, {ModeStaging.name, ModeStaging}, {ModeDev.name, ModeDev}};
  return modes;
}

std::string ZXModeMapText() {
  std::string text = "map[";
  for (const auto& [name, mode] : ZXModeMap()) {
    // "map[" is four characters long, so the first entry gets no space before it and each later
    // one does.
    if (text.size() > 4) text += ' ';
    text += name + ":" + mode.name;
  }
  return text + "]";
}

ZxConfig ZXConfig(const ZembrixMode& mode) {
  const ZxConfig* fixed = fixedConfig(mode.name);
  if (fixed == nullptr) return {};
  // Overrides go into this copy, so the shared table keeps the fixed values.
  ZxConfig config = *fixed;
  // A released provider talks only to the fixed addresses of its mode.
  if (mode == ModeProd) return config;
  if (const char* daemon = developmentAddress("DRIVE_DAEMON_ADDRESS")) {
    config.DriveDaemonAddr = daemon;
    auto url = boost::urls::parse_uri(config.DriveDaemonAddr);
    config.DriveDaemonPort = url && url->has_port() ? url->port_number() : 0;
  }
  if (const char* web = developmentAddress("LOCAL_WEBAPP_ADDRESS")) config.LocalWebappAddress = web;
  // The navigation listener's own variable, so that both sides agree on a port of the tester's.
  if (const char* port = developmentAddress("NAVWATCH_PORT")) {
    int number = 0;
    const std::string_view text(port);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be a number in range: "8770" is taken, while "8770x", "0" and "70000"
    // leave the mode's port in place.
    if (ec == std::errc() && end == text.data() + text.size() && number > 0 && number <= 65535)
      config.NavwatchPort = number;
  }
  return config;
}

}  // namespace zx::skyfold::drivehttp
