/*
 * Encodes JSON bodies, either as one text or as slices produced on demand around a base64 payload.
 * Make prepares the text before and after the payload; write copies from head, base64 and tail at
 * whatever offset is asked, keeping no state between calls. text is one write over the full size,
 * so both ways of sending give the same bytes.
 */
#include "drive/filesync_daemon/httpclient/json_body.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"

namespace zx::httpclient {

Result<std::string> EncodeJSON(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

Result<JSONWithBytes> JSONWithBytes::Make(std::string_view key, std::string_view bytes,
                                          const nlohmann::ordered_json& rest) {
  // Encoding the key as a JSON value adds its quotes and escapes.
  auto name = EncodeJSON(nlohmann::ordered_json(key));
  if (!name) return fail(name.error());
  auto members = EncodeJSON(rest.is_null() ? nlohmann::ordered_json::object() : rest);
  if (!members) return fail(members.error());
  if (members->size() < 2 || members->front() != '{')
    return fail("json: the members after the bytes are not an object");
  // With key "data" and rest {"n":1}, head is {"data":" and tail is ","n":1}. With an empty or
  // null rest, tail is just "}.
  std::string head = "{" + *name + ":\"";
  // The members without their "{", after a comma unless there are none.
  std::string tail = members->size() > 2 ? "\"," + members->substr(1) : "\"}";
  return JSONWithBytes(std::move(head), bytes, std::move(tail));
}

JSONWithBytes::JSONWithBytes(std::string head, std::string_view bytes, std::string tail)
    : head_(std::move(head)), bytes_(bytes), textSize_(base64::encoded_length(bytes.size())), tail_(std::move(tail)) {}

// Three bytes make four characters, so character at belongs to the group starting at byte 3 * (at
// / 4). For at = 6 and room for 10: two characters finish group 1, then two whole groups fill the
// rest.
std::size_t JSONWithBytes::writeText(std::size_t at, std::span<char> out) const {
  std::size_t done = 0;
  // A piece that starts or ends within a group of four characters takes them from the group
  // written aside.
  auto partOfGroup = [&] {
    const std::size_t group = at / 4, skip = at % 4;
    std::array<char, 4> chars;
    // substr stops at the end of the bytes, so the last group may encode one or two bytes, padded
    // to four characters.
    base64::encode_standard_into(bytes_.substr(3 * group, 3), chars.data());
    const std::size_t n = std::min(4 - skip, out.size() - done);
    std::copy_n(chars.data() + skip, n, out.data() + done);
    done += n;
    at += n;
  };
  if (at < textSize_ && (at % 4 != 0 || out.size() < 4)) partOfGroup();
  const std::size_t groups = std::min((out.size() - done) / 4, (textSize_ - at) / 4);
  if (groups > 0) {
    // The cut falls on a multiple of three bytes, so padding can appear only at the very end of
    // the text.
    base64::encode_standard_into(bytes_.substr(3 * (at / 4), 3 * groups), out.data() + done);
    done += 4 * groups;
    at += 4 * groups;
  }
  if (at < textSize_ && done < out.size()) partOfGroup();
  return done;
}

// Each part advances offset and done, so one call can run across head, base64 and tail. An offset
// at or past size() writes nothing and gives 0.
std::size_t JSONWithBytes::write(std::size_t offset, std::span<char> out) const {
  std::size_t done = 0;
  auto copyFrom = [&](std::string_view part, std::size_t at) {
    const std::size_t n = std::min(part.size() - at, out.size() - done);
    std::copy_n(part.data() + at, n, out.data() + done);
    done += n;
    offset += n;
  };
  if (offset < head_.size()) copyFrom(head_, offset);
  const std::size_t textEnd = head_.size() + textSize_;
  if (offset >= head_.size() && offset < textEnd && done < out.size()) {
    const std::size_t n = writeText(offset - head_.size(), out.subspan(done));
    done += n;
    offset += n;
  }
  if (offset >= textEnd && offset < size() && done < out.size()) copyFrom(tail_, offset - textEnd);
  return done;
}

std::string JSONWithBytes::text() const {
  std::string out;
  // (libstdc++ 12 hands the grown capacity to the operation, not the size asked for.)
  out.resize_and_overwrite(size(), [this](char* p, std::size_t) { return write(0, std::span<char>(p, size())); });
  return out;
}

}  // namespace zx::httpclient
