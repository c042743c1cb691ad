#pragma once

// A pull reader over one JSON document (RFC 8259, UTF-8) that the record readers drive token by
// token, so that a fault is reported where reading stopped, in stream order, with the messages
// the service's callers show: "<message> at line L column C", the column counting the bytes of
// the line up to and including the one the reader stopped at.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::updater::context {

struct JsonNumber {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  double as_double() const;
};

class JsonCursor {
 public:
  static constexpr int kMaxDepth = 127;

  explicit JsonCursor(std::string_view text) : text_(text) {}

  // Errors of a cursor over a buffered value carry the position of the value's end in the
  // document it came from, as the buffered value no longer knows where its parts stood.
  void fix_position(std::size_t index, std::string_view document);

  int peek();  // after white space; -1 at the end
  void eat() { ++pos_; }
  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t pos) { pos_ = pos; }

  Error error(std::string_view message) const;       // where the last consumed byte stands
  Error peek_error(std::string_view message) const;  // counting the byte looked at

  Status expect_end();
  Status enter();  // one level deeper, or "recursion limit exceeded"
  void leave() { ++remaining_depth_; }

  Result<std::string> parse_string();  // at the opening quote
  Result<JsonNumber> parse_number();   // at '-' or a digit
  Status parse_ident(std::string_view rest);

  // Walks an array or object: true while another element (a key for objects) follows.
  Result<bool> next_element(bool& first);
  Result<std::optional<std::string>> next_key(bool& first);
  Status colon();  // after a key
  Status end_seq();                                          // after the last expected element

  // Steps over one value. Counted values obey the nesting limit (a buffered value holds all
  // its levels); uncounted ones are walked without recursion at any depth.
  Status skip_value(bool counted);

  // What stands at the cursor, consumed where the reader's messages say so: "null",
  // "boolean `true`", "integer `7`", "floating point `1.5`", "string \"x\"", "map", "sequence".
  Result<std::string> describe_unexpected();
  Error invalid_type(std::string_view what);  // consumes the value for its description

 private:
  Status skip_scalar();
  Error error_at(std::size_t index, std::string_view message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  std::optional<std::size_t> fixed_index_;
  std::string_view fixed_document_;
};

// "integer `7`" or "floating point `1.5`".
std::string describe_number(const JsonNumber& n);

// Formats a double the shortest way that reads back the same, keeping ".0" on whole values.
std::string shortest_double(double value);

}  // namespace zx::updater::context
