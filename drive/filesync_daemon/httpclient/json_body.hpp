#pragma once

// JSON request bodies written out before they are sent, so that the request routine sends the
// text as it stands, or, for a body that carries a block as base64, written piece by piece into
// the HTTP client's send buffer as it goes out.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace zx::httpclient {

// The value's compact text; a text that is not UTF-8 fails with "json: ...".
Result<std::string> EncodeJSON(const nlohmann::ordered_json& value);

// An object whose first member, `key`, is the standard base64 of `bytes`, followed by the members
// of the object `rest` in their order: the same text, byte for byte, as EncodeJSON of the whole
// object. Only the small members are held as text; the base64 (it needs no JSON escaping) is
// written at OpenSSL's speed wherever a piece of the body is asked for, so a block-sized payload
// goes from where it lies straight into the HTTP client's send buffer, neither held in a JSON
// value nor in a text of its own. The bytes must outlive the body.
class JSONWithBytes {
 public:
  static Result<JSONWithBytes> Make(std::string_view key, std::string_view bytes, const nlohmann::ordered_json& rest);

  std::size_t size() const { return head_.size() + textSize_ + tail_.size(); }
  // Writes the body from offset on into out, as much as fits; gives how many bytes.
  std::size_t write(std::size_t offset, std::span<char> out) const;
  // The whole body in one text, for a body small enough to go out with the request's header.
  std::string text() const;

 private:
  JSONWithBytes(std::string head, std::string_view bytes, std::string tail);
  // Writes the base64 text from `at` on; gives how many characters.
  std::size_t writeText(std::size_t at, std::span<char> out) const;

  std::string head_;  // {"key":"
  std::string_view bytes_;
  std::size_t textSize_;  // of the base64 of bytes_
  std::string tail_;  // ", then the other members and }
};

}  // namespace zx::httpclient
