#pragma once

// The provider's run modes and the loopback endpoints each mode implies.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zx::skyfold::drivehttp {

// "prod", "staging" or "dev"; any other text is no mode.
struct ZembrixMode {
  std::string name;

  // Empty text for a text that is no mode.
  std::string GetLocalWebAddrFromMode() const;
  std::string GetDriveAddrFromMode() const;

  friend bool operator==(const ZembrixMode&, const ZembrixMode&) = default;
  friend auto operator<=>(const ZembrixMode&, const ZembrixMode&) = default;
};

inline const ZembrixMode ModeProd{"prod"};
inline const ZembrixMode ModeStaging{"staging"};
inline const ZembrixMode ModeDev{"dev"};

// Each mode by its name; built once, only read afterwards.
const std::map<std::string, ZembrixMode>& ZXModeMap();
// The table of modes as a refusal of an unknown mode names it: "map[dev:dev prod:prod staging:staging]".
std::string ZXModeMapText();

struct ZxConfig {
  std::string LocalWebappAddress;
  std::string DriveDaemonAddr;
  int DriveDaemonPort = 0;
  int NavwatchPort = 0;

  friend bool operator==(const ZxConfig&, const ZxConfig&) = default;
};

// The hosted web application that copied links point at, for pasting outside this machine; the
// same in every mode, and https only.
inline constexpr std::string_view PublicWebappAddress = "https://drive.zembrix.com";

// The mode's endpoints; an empty record for a text that is no mode. Outside prod, the
// environment's DRIVE_DAEMON_ADDRESS and LOCAL_WEBAPP_ADDRESS (development only) replace the two
// addresses, the daemon's port following its address, and NAVWATCH_PORT (a port number) the
// navigation listener's port.
ZxConfig ZXConfig(const ZembrixMode& mode);

}  // namespace zx::skyfold::drivehttp
