#pragma once

// What the job records read beyond the shared record reader: the id, which must be there with
// exactly 16 bytes, and lists of texts. Only this package's sources include it.

#include <string_view>
#include <vector>

#include "common/kv/cbor.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::ediscovery {

collection::ID readID(kv::cbor::Reader& r, std::string_view field);
// A missing field is an empty list.
std::vector<std::string> readTexts(kv::cbor::Reader& r, std::string_view field);

}  // namespace zx::ediscovery
