#pragma once

// Semantic versions (Semantic Versioning 2.0.0): parsed strictly (no "v", no leading zeros, no
// missing part), printed back unchanged, and ordered with build metadata taking part after the
// pre-release, so that two builds of one release are different and one of them is newer.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::updater::context {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated pre-release identifiers, empty when none
  std::string build;  // dot-separated build metadata, empty when none

  static Result<Version> parse(std::string_view text);
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) = default;
};

}  // namespace zx::updater::context
