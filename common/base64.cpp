#include "common/base64.hpp"

#include <sodium.h>

namespace zx::base64 {

namespace {

int sodium_variant(Variant v) {
  switch (v) {
    case Variant::standard: return sodium_base64_VARIANT_ORIGINAL;
    case Variant::standard_raw: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Variant::url: return sodium_base64_VARIANT_URLSAFE;
    case Variant::url_raw: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Variant variant) {
  const int v = sodium_variant(variant);
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), v), '\0');  // includes the final NUL
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.pop_back();
  return out;
}

std::string encode(std::string_view bytes, Variant variant) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), variant);
}

Result<std::string> decode(std::string_view text, Variant variant) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_variant(variant)) != 0) {
    return fail(kErrIllegal);
  }
  out.resize(len);
  return out;
}

}  // namespace zx::base64
