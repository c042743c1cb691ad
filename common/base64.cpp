#include "common/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace zx::base64 {

namespace {

// Whole groups at a time, within what OpenSSL's int lengths take; a multiple of 3 bytes and
// of 4 characters so that the pieces join without padding between them.
constexpr std::size_t kChunkBytes = 3 * (1 << 18);
constexpr std::size_t kChunkChars = 4 * (1 << 18);

bool url_alphabet(Variant v) { return v == Variant::url || v == Variant::url_raw; }
bool padded(Variant v) { return v == Variant::standard || v == Variant::url; }

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(char c62, char c63) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t[static_cast<unsigned char>('A' + i)] = static_cast<std::int8_t>(i);
    t[static_cast<unsigned char>('a' + i)] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t[static_cast<unsigned char>('0' + i)] = static_cast<std::int8_t>(52 + i);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}

constexpr Table kStandard = make_table('+', '/');
constexpr Table kURL = make_table('-', '_');

// URL text in the standard alphabet, which is the only one OpenSSL reads.
char to_standard(char c) { return c == '-' ? '+' : c == '_' ? '/' : c; }

unsigned char* u(char* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* u(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// Decodes whole groups of checked standard-alphabet text; gives the bytes written.
std::size_t decode_groups(const char* text, std::size_t n, char* out) {
  std::size_t written = 0;
  for (std::size_t at = 0; at < n; at += kChunkChars) {
    const std::size_t len = std::min(kChunkChars, n - at);
    written += static_cast<std::size_t>(EVP_DecodeBlock(u(out + written), u(text + at), static_cast<int>(len)));
  }
  return written;
}

// Writes the standard padded text of the bytes at p, followed by a NUL; gives the text's length.
std::size_t encode_groups(const std::uint8_t* bytes, std::size_t n, char* p) {
  std::size_t written = 0;
  for (std::size_t at = 0; at < n; at += kChunkBytes) {
    const std::size_t len = std::min(kChunkBytes, n - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(u(p + written), bytes + at, static_cast<int>(len)));
  }
  return written;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Variant variant) {
  std::string out;
  // Written into place, with room for OpenSSL's final NUL: not zero-filled first.
  out.resize_and_overwrite(encoded_length(bytes.size()) + 1,
                           [&](char* p, std::size_t) { return encode_groups(bytes.data(), bytes.size(), p); });
  if (url_alphabet(variant)) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  if (!padded(variant)) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

void encode_standard_into(std::string_view bytes, char* out) {
  const std::size_t n = bytes.size();
  if (n == 0) return;
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // All groups but the last in place, OpenSSL's NUL falling where the last goes; the last through
  // room of its own.
  const std::size_t last = (n - 1) / 3 * 3;
  encode_groups(b, last, out);
  char group[5];
  encode_groups(b + last, n - last, group);
  std::copy_n(group, 4, out + encoded_length(last));
}

std::string encode(std::string_view bytes, Variant variant) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), variant);
}

Result<std::string> decode(std::string_view text, Variant variant) {
  const Table& table = url_alphabet(variant) ? kURL : kStandard;
  std::size_t n = text.size();
  if (padded(variant)) {
    if (n % 4 != 0) return fail(kErrIllegal);
    if (n > 0 && text[n - 1] == '=') --n;
    if (n > 0 && text[n - 1] == '=' && text.size() - n == 1) --n;
  }
  // Padding anywhere else, and every character outside the alphabet, fails here.
  for (std::size_t i = 0; i < n; ++i)
    if (table[static_cast<unsigned char>(text[i])] < 0) return fail(kErrIllegal);
  const std::size_t tail = n % 4;
  if (tail == 1) return fail(kErrIllegal);
  // The last character of a short group carries bits no encoder sets.
  if (tail > 0) {
    const int last = table[static_cast<unsigned char>(text[n - 1])];
    if ((last & (tail == 2 ? 0x0f : 0x03)) != 0) return fail(kErrIllegal);
  }

  const std::size_t whole = n - tail;
  std::string out;
  out.resize_and_overwrite(whole / 4 * 3 + 3, [&](char* p, std::size_t) {
    std::size_t written = 0;
    if (url_alphabet(variant)) {
      std::array<char, 4096> piece;
      for (std::size_t at = 0; at < whole; at += piece.size()) {
        const std::size_t len = std::min(piece.size(), whole - at);
        std::transform(text.data() + at, text.data() + at + len, piece.data(), to_standard);
        written += decode_groups(piece.data(), len, p + written);
      }
    } else {
      written = decode_groups(text.data(), whole, p);
    }
    if (tail > 0) {
      char group[4] = {'=', '=', '=', '='};
      for (std::size_t i = 0; i < tail; ++i) group[i] = to_standard(text[whole + i]);
      char bytes[3];
      decode_groups(group, 4, bytes);
      std::copy_n(bytes, tail - 1, p + written);
      written += tail - 1;
    }
    return written;
  });
  return out;
}

}  // namespace zx::base64
