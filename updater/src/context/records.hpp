#pragma once

// The update service's records: its preferences, its subscriptions, the registry's description
// of a package version and the journal entries. Plain values, copied when handed on.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updater/src/context/semver.hpp"

namespace zx::updater::context {

struct UpdatePreferences {
  std::uint16_t frequency = 0;    // seconds between two automatic checks
  std::uint8_t max_attempts = 0;  // failures of one version after which it is no longer tried
  bool operator==(const UpdatePreferences&) const = default;
};

struct Config {
  std::string channel;
  std::string registry;
  std::optional<UpdatePreferences> update;  // none: automatic updates are off
  bool operator==(const Config&) const = default;
};

struct Package {
  std::string name;
  std::optional<std::string> channel;  // none: the channel of the preferences
  bool operator==(const Package&) const = default;
};

enum class FileType { TarFile, ZipFile };
enum class ExtendedFileType { TarFile, ZipFile, ManualSubscription };

struct PackageMetadata {
  FileType filetype = FileType::TarFile;
  std::string signature;
  std::string entryscript;
  std::uint32_t build_id = 0;
  bool operator==(const PackageMetadata&) const = default;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string link;
  PackageMetadata metadata;
  bool operator==(const PackageInfo&) const = default;
};

struct ExtendedPackageMetadata {
  ExtendedFileType filetype = ExtendedFileType::TarFile;
  std::string signature;
  std::string entryscript;
  std::uint32_t build_id = 0;
  bool operator==(const ExtendedPackageMetadata&) const = default;
};

struct ExtendedPackageInfo {
  std::string name;
  Version version;
  std::string link;
  ExtendedPackageMetadata metadata;
  bool operator==(const ExtendedPackageInfo&) const = default;

  // The journal's copy of a registry answer, every field carried over.
  static ExtendedPackageInfo from(const PackageInfo& info);
};

struct Action {
  enum class Kind { Attempt, Success, Failure };
  Kind kind = Kind::Attempt;
  double time = 0;  // seconds since 1970 with the nanoseconds as a fraction
  ExtendedPackageInfo package;
  bool operator==(const Action&) const = default;
};

}  // namespace zx::updater::context
