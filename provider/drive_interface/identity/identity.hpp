#pragma once

// The identity stored with every placeholder: one FileIdentifier message of which server entry
// the placeholder stands for, always 175 bytes long. Encoding refuses anything that would not
// give that length; decoding accepts what it can read.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "provider/cldapi/entry_info.hpp"

namespace zx::skyfold::identity {

using cldapi::EntryInfoRequest;

// The entry kind as the one letter an identity keeps.
enum class FSTypeInByte : std::uint8_t { F = 'F', D = 'D', L = 'L' };

// "FILE", "DIR" or "LINK" of the letter; another byte gives a text that names its value.
std::string ToString(FSTypeInByte kind);
zx::Result<FSTypeInByte> FStypeToByte(std::string_view fsType);

// The reasons, in order, why the entry cannot be encoded; empty when it can.
std::vector<std::string> validateEntryInfo(const EntryInfoRequest& entryInfo);

zx::Result<std::vector<std::uint8_t>> Marshal(const EntryInfoRequest& entryInfo);
zx::Result<EntryInfoRequest> ToEntryInfo(std::span<const std::uint8_t> fileIdentity);

// The length every identity has, computed once from a template identity.
zx::Result<std::uint32_t> GetIdentityLength();
// The identity unless it is longer than 4096 bytes or not of the fixed length.
zx::Result<std::vector<std::uint8_t>> checkLengthReturnFileIdentity(std::vector<std::uint8_t> fileIdentity);

}  // namespace zx::skyfold::identity
