#pragma once

// Finds a length-delimited field of an encoded protobuf message where it lies, so that a block
// request's megabytes can be checked and kept without being copied out by a parse.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zx::collserver {

struct LaidField {
  std::size_t begin = 0, end = 0;  // the whole field in the message: tag, length and value
  std::string_view value;
};

// The field of this number when it is length-delimited and appears exactly once among the
// message's top-level fields, and every field of the message is well formed; nothing otherwise,
// and the caller parses the message whole.
std::optional<LaidField> FindSoleField(std::string_view message, int number);

// The message's bytes without the field: they parse as the message does, the field left out.
std::string Without(std::string_view message, const LaidField& field);

}  // namespace zx::collserver
