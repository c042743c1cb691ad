#include "drive/filesync_daemon/collection/grant_statement.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::int32_t cp = 0;
    const std::size_t n = utf8::Decode(text, cp);
    if (n == 0) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    text.remove_prefix(n);
  }
  return out;
}

int SentRole(int role) { return role == ::collection::VIEWER ? ::collection::READER : role; }

std::string GrantStatement(std::string_view recipient, std::uint64_t recipient_key_version,
                           std::string_view collection_uuid, int role, std::uint64_t role_key_version,
                           std::string_view wrapped_key) {
  return fmt::format("{},{},{},{},{},{}", ToLower(recipient), recipient_key_version, collection_uuid,
                     EnumText(::collection::FSRole_descriptor(), SentRole(role)), role_key_version,
                     digest::sha256_hex(wrapped_key));
}

}  // namespace zx::collection
