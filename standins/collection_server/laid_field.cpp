/*
 * Walks the top-level tags of an encoded message to locate one field by offset, then lets a caller
 * cut it out. The value is a view, so the message must outlive it.
 */
#include "standins/collection_server/laid_field.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace zx::collserver {

using google::protobuf::internal::WireFormatLite;

std::optional<LaidField> FindSoleField(std::string_view message, int number) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            static_cast<int>(message.size()));
  std::optional<LaidField> found;
  while (true) {
    const auto begin = static_cast<std::size_t>(in.CurrentPosition());
    const std::uint32_t tag = in.ReadTag();
    // ReadTag gives 0 both at the end and on a bad tag; the position tells them apart.
    if (tag == 0) return in.CurrentPosition() == static_cast<int>(message.size()) ? found : std::nullopt;
    if (static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)) != number) {
      if (!WireFormatLite::SkipField(&in, tag)) return std::nullopt;
      continue;
    }
    std::uint32_t length = 0;
    if (found || WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED ||
        !in.ReadVarint32(&length))
      return std::nullopt;
    const auto at = static_cast<std::size_t>(in.CurrentPosition());
    // Comparing with the bytes left avoids an overflowing sum and keeps the cast to int in range.
    if (length > message.size() - at || !in.Skip(static_cast<int>(length))) return std::nullopt;
    found = LaidField{begin, at + length, message.substr(at, length)};
  }
}

// The offsets must come from this same message.
std::string Without(std::string_view message, const LaidField& field) {
  std::string out(message.substr(0, field.begin));
  out += message.substr(field.end);
  return out;
}

}  // namespace zx::collserver
