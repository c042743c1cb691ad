/*
 * Converts a drive entry to the fixed-length protobuf message kept in a placeholder, and back.
 * Marshal validates the entry, maps its kind to a letter, fills the message and passes the encoded
 * bytes through the length check. The expected length is measured on a template message and kept
 * for the rest of the run. Decoding does not compare the total length; it tests the fields in turn
 * and stops at the first one it cannot accept.
 */
#include "provider/drive_interface/identity/identity.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/rfc3339.hpp"
#include "platform/cfapi/cfapi.h"
#include "proto/file_identity.pb.h"
#include "provider/cldapi/printers.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"

namespace zx::skyfold::identity {
namespace {

// Both flag values are one character long, so either takes the same room in the identity.
constexpr std::string_view kCreatedOnServer = "1";
constexpr std::string_view kCreatedLocally = "0";
constexpr std::string_view kKindFile = "FILE";
constexpr std::string_view kKindDir = "DIR";
constexpr std::string_view kKindLink = "LINK";

bool IsZero(const zx::uuid::Bytes& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

std::string IdBytes(const zx::uuid::Bytes& id) { return std::string(id.begin(), id.end()); }

// The time in the zone it is read in, with its offset always as digits and no fraction, so
// that the text has a fixed length of 25 characters for every four-digit year.
std::string TimeText(std::chrono::system_clock::time_point t, std::optional<std::chrono::seconds> offset = {}) {
  // Without a given offset, the local one in force at time t is used, not today's, which matters
  // across daylight saving changes. A zero offset must be written "+00:00": "2024-03-05T14:07:09"
  // has 19 characters and the offset 6, while "Z" would give 20 in all.
  return zx::rfc3339::format_with_offset(t, offset.value_or(zx::rfc3339::local_zone_at(t).offset),
                                         zx::rfc3339::Fraction::none, zx::rfc3339::ZeroOffset::numeric);
}

// Only the sizes of the template's values matter. Six ids take 6 * (2 + 16) = 108 bytes, the time
// 2 + 25, the kind 2 + 1, the version 2 + 32 and the flag 2 + 1, which makes 175. A new field in
// Marshal has to be set here too, or the lengths no longer agree.
zx::Result<std::uint32_t> ComputeIdentityLength() {
  auto version = drivetype::NewVersion();
  if (!version) return zx::fail(version.error().wrap("failed to get version"));
  // An id of zero bytes is still 16 bytes long, so it is written like any other and an unset
  // linked id does not shorten the identity.
  const std::string zeroID(drivetype::IDLength, '\0');
  ::identity::FileIdentifier t;
  t.set_colluuid(zeroID);
  t.set_parentuuid(zeroID);
  t.set_maintaineruuid(zeroID);
  t.set_entryuuid(zeroID);
  t.set_linkedcolluuid(zeroID);
  t.set_rootdiruuid(zeroID);
  t.set_lastlocalfsupdate(TimeText(std::chrono::system_clock::now()));
  t.set_fstype(std::string(1, static_cast<char>(FSTypeInByte::D)));
  t.set_version(std::string(version->begin(), version->end()));
  t.set_hasbeencreatedonserver(std::string(kCreatedOnServer));
  return static_cast<std::uint32_t>(t.ByteSizeLong());
}

zx::Result<zx::uuid::Bytes> ToID(const std::string& bytes, std::string_view field) {
  // The size has to be tested before the copy, which writes as many bytes as it is given into a
  // fixed array.
  if (bytes.size() != drivetype::IDLength) {
    return zx::fail(zx::Error(fmt::format("invalid UUID length: {}", bytes.size()))
                        .wrap(fmt::format("failed to convert bytes to {}", field)));
  }
  zx::uuid::Bytes id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

zx::Result<EntryInfoRequest> parseFileIdentity(std::span<const std::uint8_t> fileIdentity) {
  ::identity::FileIdentifier message;
  // This fails on malformed wire data. A field that is merely absent parses as empty and is left
  // to the checks below.
  if (!message.ParseFromArray(fileIdentity.data(), static_cast<int>(fileIdentity.size()))) {
    return zx::fail("failed to unmarshal file identity");
  }
  EntryInfoRequest out;
  auto& info = out.Info;
  // Each pair ties a message field to the place it is copied to; the pairs hold references, so
  // writing to the second member fills the result.
  const std::pair<const std::string&, zx::uuid::Bytes&> ids[] = {
      {message.colluuid(), info.CollUUID},         {message.parentuuid(), info.ParentUUID},
      {message.maintaineruuid(), info.MaintainerUUID}, {message.entryuuid(), info.EntryUUID},
      {message.linkedcolluuid(), info.LinkedCollUUID}, {message.rootdiruuid(), info.RootDirUUID}};
  // Entry i names the id in pair i for error messages, so both lists must keep the same order.
  constexpr std::string_view names[] = {"coll UUID",       "parent UUID",        "maintainer UUID",
                                        "entry UUID",      "linked coll UUID",   "linked coll root UUID"};
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    auto id = ToID(ids[i].first, names[i]);
    // The first bad id ends the decoding, unlike validation before encoding, which gathers all its
    // reasons.
    if (!id) return zx::fail(id.error());
    ids[i].second = *id;
  }
  // This also guarantees that the first character read further down exists.
  if (message.fstype().size() != 1) {
    return zx::fail(fmt::format("unexpected fstype to be of length 1. got fstype: {}", message.fstype()));
  }
  const auto& flag = message.hasbeencreatedonserver();
  if (flag != kCreatedOnServer && flag != kCreatedLocally) {
    return zx::fail(fmt::format("unexpected value for HasBeenCreatedOnServer: {}", flag));
  }
  // The offset is kept beside the instant, so that encoding the entry again writes the same text:
  // 19:37:09+05:30 stays so instead of moving to the local zone.
  auto updated = zx::rfc3339::parse_zoned(message.lastlocalfsupdate());
  if (!updated) return zx::fail(updated.error().wrap("failed to Parse LastLocalFSUpdate"));
  info.LastLocalFSUpdate = std::chrono::time_point_cast<std::chrono::system_clock::duration>(updated->at);
  info.LastLocalFSUpdateOffset = updated->offset;
  // The version is taken at whatever length it has, even empty; Marshal would refuse to write such
  // an entry back.
  info.Version.assign(message.version().begin(), message.version().end());
  info.HasBeenCreatedOnServer = flag;
  // An unknown letter is not an error here. It becomes a text such as "unknown FSTypeInByte: 88",
  // which FStypeToByte refuses on a later encoding.
  out.DriveFSType = ToString(static_cast<FSTypeInByte>(message.fstype()[0]));
  return out;
}

}  // namespace

std::string ToString(FSTypeInByte kind) {
  switch (kind) {
    case FSTypeInByte::F: return std::string(kKindFile);
    case FSTypeInByte::D: return std::string(kKindDir);
    case FSTypeInByte::L: return std::string(kKindLink);
  }
  return fmt::format("unknown FSTypeInByte: {}", static_cast<unsigned>(kind));
}

zx::Result<FSTypeInByte> FStypeToByte(std::string_view fsType) {
  if (fsType == kKindFile) return FSTypeInByte::F;
  if (fsType == kKindDir) return FSTypeInByte::D;
  if (fsType == kKindLink) return FSTypeInByte::L;
  return zx::fail(fmt::format("unknown FSType: {}", fsType));
}

// Checks do not stop at the first failure, and their order is the order of the reasons in the
// error text. The linked collection and root directory ids may be zero and are not looked at; the
// kind is checked separately in Marshal.
std::vector<std::string> validateEntryInfo(const EntryInfoRequest& entryInfo) {
  const auto& info = entryInfo.Info;
  std::vector<std::string> reasons;
  if (IsZero(info.CollUUID)) reasons.emplace_back("CollUUID is not set");
  // Only the entry that is its own maintainer has no parent.
  if (IsZero(info.ParentUUID) && info.EntryUUID != info.MaintainerUUID) {
    reasons.emplace_back("ParentUUID is not set for non-maintainer entry");
  }
  if (IsZero(info.EntryUUID)) reasons.emplace_back("EntryUUID is not set");
  if (info.Version.empty()) {
    reasons.emplace_back("Version is not set");
  } else if (info.Version.size() != drivetype::VersionLength) {
    reasons.push_back(fmt::format("Expected version length: {}, got: {}", drivetype::VersionLength, info.Version.size()));
  }
  // A default time point is the epoch, so an entry dated exactly 1970-01-01T00:00:00Z counts as
  // having no time.
  if (info.LastLocalFSUpdate == std::chrono::system_clock::time_point{}) {
    reasons.emplace_back("LastLocalFSUpdate is not set for a file entry");
  }
  if (info.HasBeenCreatedOnServer != kCreatedOnServer && info.HasBeenCreatedOnServer != kCreatedLocally) {
    reasons.push_back(fmt::format("HasBeenCreatedOnServer field is not set correctly. Expected: {} or {}, got: {}",
                                  kCreatedOnServer, kCreatedLocally, info.HasBeenCreatedOnServer));
  }
  return reasons;
}

// Validation comes before the kind lookup, so an entry that fails both reports only the validation
// reasons.
zx::Result<std::vector<std::uint8_t>> Marshal(const EntryInfoRequest& entryInfo) {
  if (auto reasons = validateEntryInfo(entryInfo); !reasons.empty()) {
    return zx::fail(fmt::format("invalid entry info: [{}]", fmt::join(reasons, " ")));
  }
  auto kind = FStypeToByte(entryInfo.DriveFSType);
  if (!kind) return zx::fail(kind.error());
  const auto& info = entryInfo.Info;
  ::identity::FileIdentifier message;
  message.set_colluuid(IdBytes(info.CollUUID));
  message.set_parentuuid(IdBytes(info.ParentUUID));
  message.set_maintaineruuid(IdBytes(info.MaintainerUUID));
  message.set_entryuuid(IdBytes(info.EntryUUID));
  message.set_linkedcolluuid(IdBytes(info.LinkedCollUUID));
  message.set_rootdiruuid(IdBytes(info.RootDirUUID));
  // An entry that carries no offset is written in the local zone.
  message.set_lastlocalfsupdate(TimeText(info.LastLocalFSUpdate, info.LastLocalFSUpdateOffset));
  message.set_fstype(std::string(1, static_cast<char>(*kind)));
  message.set_version(std::string(info.Version.begin(), info.Version.end()));
  message.set_hasbeencreatedonserver(info.HasBeenCreatedOnServer);
  std::string encoded;
  if (!message.SerializeToString(&encoded)) {
    return zx::fail(zx::Error("protobuf serialization failed")
                        .wrap(fmt::format("failed to marshal file identity, entryInfo: {}", cldapi::String(entryInfo))));
  }
  // Validation has already fixed the other sizes, so the time text is the one field that can still
  // change the length, for instance with a five-digit year.
  auto checked = checkLengthReturnFileIdentity(std::vector<std::uint8_t>(encoded.begin(), encoded.end()));
  if (!checked) {
    return zx::fail(checked.error().wrap_as(
        fmt::format("err: {}, entryInfo: {}", checked.error().message(), cldapi::String(entryInfo))));
  }
  return checked;
}

zx::Result<EntryInfoRequest> ToEntryInfo(std::span<const std::uint8_t> fileIdentity) {
  return parseFileIdentity(fileIdentity);
}

zx::Result<std::uint32_t> GetIdentityLength() {
  // The first call's result, success or error, is kept for the whole run. Initialization of a
  // function static is thread-safe, so concurrent first calls compute it once.
  static const zx::Result<std::uint32_t> length = ComputeIdentityLength();
  return length;
}

zx::Result<std::vector<std::uint8_t>> checkLengthReturnFileIdentity(std::vector<std::uint8_t> fileIdentity) {
  // The upper limit is tested first, so 4097 bytes are reported as too long, while 4096 bytes get
  // the error about the expected length.
  if (fileIdentity.size() > platform::cfapi::CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH) {
    return zx::fail("fileIdentity length exceeds the maximum allowed length of 4kb");
  }
  auto expected = GetIdentityLength();
  if (!expected) return zx::fail(expected.error());
  if (fileIdentity.size() != *expected) {
    return zx::fail(fmt::format("fileIdentity length is not equal to the expected length. Expected: {}, got: {}",
                                *expected, fileIdentity.size()));
  }
  return fileIdentity;
}

}  // namespace zx::skyfold::identity
