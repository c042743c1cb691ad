#include "updater/src/context/json_cursor.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "updater/src/context/diagnostic_text.hpp"

namespace zx::updater::context {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

double JsonNumber::as_double() const {
  switch (kind) {
    case Kind::Unsigned: return double(u);
    case Kind::Signed: return double(i);
    case Kind::Float: break;
  }
  return f;
}

std::string shortest_double(double value) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, ec == std::errc() ? end : buf);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

void JsonCursor::fix_position(std::size_t index, std::string_view document) {
  fixed_index_ = index;
  fixed_document_ = document;
}

int JsonCursor::peek() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

Error JsonCursor::error_at(std::size_t index, std::string_view message) const {
  std::string_view doc = fixed_index_ ? fixed_document_ : text_;
  if (fixed_index_) index = *fixed_index_;
  std::string_view before = doc.substr(0, index);
  std::size_t line = 1 + std::count(before.begin(), before.end(), '\n');
  std::size_t line_start = before.rfind('\n');
  std::size_t column = line_start == std::string_view::npos ? index : index - line_start - 1;
  return Error(fmt::format("{} at line {} column {}", message, line, column));
}

Error JsonCursor::error(std::string_view message) const { return error_at(pos_, message); }
Error JsonCursor::peek_error(std::string_view message) const {
  return error_at(std::min(pos_ + 1, text_.size()), message);
}

Status JsonCursor::expect_end() {
  if (peek() >= 0) return fail(peek_error("trailing characters"));
  return {};
}

Status JsonCursor::enter() {
  if (--remaining_depth_ == 0) return fail(peek_error("recursion limit exceeded"));
  return {};
}

Result<std::string> JsonCursor::parse_string() {
  eat();  // the opening quote
  std::string out;
  auto hex4 = [&]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
      int h = hex_value(text_[pos_++]);
      if (h < 0) return fail(error("invalid escape"));
      v = v * 16 + std::uint32_t(h);
    }
    return v;
  };
  while (true) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      ++pos_;
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      std::int32_t cp = 0;
      std::size_t n = utf8::Decode(text_.substr(pos_), cp);
      if (n == 0) {
        ++pos_;
        return fail(error("invalid unicode code point"));
      }
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    ++pos_;
    if (c != '\\') {
      out += char(c);
      continue;
    }
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto first = hex4();
        if (!first) return fail(first.error());
        std::uint32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ < text_.size()) ++pos_;
            return fail(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto second = hex4();
          if (!second) return fail(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
  }
}

Result<JsonNumber> JsonCursor::parse_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digits = [&]() -> Status {
    if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return fail(peek_error("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return {};
  };
  if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail(peek_error("invalid number"));
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    ++pos_;
    return fail(error("invalid number"));
  }
  std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (auto s = digits(); !s) return fail(s.error());
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto s = digits(); !s) return fail(s.error());
  }
  JsonNumber n;
  if (!is_float) {
    std::string_view int_digits = text_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(int_digits.data(), int_digits.data() + int_digits.size(), u);
    if (ec == std::errc()) {
      if (!negative) {
        n.kind = JsonNumber::Kind::Unsigned;
        n.u = u;
        return n;
      }
      if (u <= std::uint64_t(1) << 63) {
        n.kind = JsonNumber::Kind::Signed;
        n.i = u == std::uint64_t(1) << 63 ? INT64_MIN : -std::int64_t(u);
        return n;
      }
    }
  }
  // Integers beyond 64 bits are taken as their nearest double, as the fraction forms are.
  std::string copy(text_.substr(start, pos_ - start));
  double f = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(f)) return fail(error("number out of range"));
  n.kind = JsonNumber::Kind::Float;
  n.f = f;
  return n;
}

Status JsonCursor::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    if (text_[pos_++] != expected) return fail(error("expected ident"));
  }
  return {};
}

Result<bool> JsonCursor::next_element(bool& first) {
  int c = peek();
  if (c == ']') {
    eat();
    return false;
  }
  if (c < 0) return fail(peek_error("EOF while parsing a list"));
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return fail(peek_error("expected `,` or `]`"));
  eat();
  if (peek() == ']') return fail(peek_error("trailing comma"));
  return true;
}

Result<std::optional<std::string>> JsonCursor::next_key(bool& first) {
  int c = peek();
  if (c == '}') {
    eat();
    return std::nullopt;
  }
  if (c < 0) return fail(peek_error("EOF while parsing an object"));
  if (!first) {
    if (c != ',') return fail(peek_error("expected `,` or `}`"));
    eat();
    c = peek();
    if (c == '}') return fail(peek_error("trailing comma"));
  }
  first = false;
  if (c < 0) return fail(peek_error("EOF while parsing a value"));
  if (c != '"') return fail(peek_error("key must be a string"));
  auto key = parse_string();
  if (!key) return fail(key.error());
  return std::optional<std::string>(std::move(*key));
}

Status JsonCursor::colon() {
  int c = peek();
  if (c == ':') {
    eat();
    return {};
  }
  return fail(peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`"));
}

Status JsonCursor::end_seq() {
  int c = peek();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    return fail(peek_error(peek() == ']' ? "trailing comma" : "trailing characters"));
  }
  return fail(peek_error(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`"));
}

Status JsonCursor::skip_scalar() {
  int c = peek();
  switch (c) {
    case '"': {
      auto s = parse_string();
      if (!s) return fail(s.error());
      return {};
    }
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case -1: return fail(peek_error("EOF while parsing a value"));
    default:
      if (c != '-' && !is_digit(c)) return fail(peek_error("expected value"));
      if (auto n = parse_number(); !n) return fail(n.error());
      return {};
  }
}

Status JsonCursor::skip_value(bool counted) {
  struct Open {
    char kind;
    bool first;
  };
  std::vector<Open> open;
  while (true) {
    int c = peek();
    if (c == '[' || c == '{') {
      if (counted)
        if (auto s = enter(); !s) return s;
      eat();
      open.push_back({char(c), true});
    } else if (auto s = skip_scalar(); !s) {
      return s;
    }
    while (!open.empty()) {
      Open& top = open.back();
      if (top.kind == '[') {
        auto more = next_element(top.first);
        if (!more) return fail(more.error());
        if (*more) break;
      } else {
        auto key = next_key(top.first);
        if (!key) return fail(key.error());
        if (*key) {
          if (auto s = colon(); !s) return s;
          break;
        }
      }
      open.pop_back();
      if (counted) leave();
    }
    if (open.empty()) return {};
  }
}

Result<std::string> JsonCursor::describe_unexpected() {
  int c = peek();
  switch (c) {
    case -1: return fail(peek_error("EOF while parsing a value"));
    case 'n': eat(); if (auto s = parse_ident("ull"); !s) return fail(s.error()); return std::string("null");
    case 't': eat(); if (auto s = parse_ident("rue"); !s) return fail(s.error()); return std::string("boolean `true`");
    case 'f': eat(); if (auto s = parse_ident("alse"); !s) return fail(s.error()); return std::string("boolean `false`");
    case '"': {
      auto s = parse_string();
      if (!s) return fail(s.error());
      return "string " + quote_text(*s);
    }
    case '[': return std::string("sequence");
    case '{': return std::string("map");
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) return fail(peek_error("expected value"));
  auto n = parse_number();
  if (!n) return fail(n.error());
  return describe_number(*n);
}

std::string describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case JsonNumber::Kind::Signed: return fmt::format("integer `{}`", n.i);
    case JsonNumber::Kind::Float: break;
  }
  return fmt::format("floating point `{}`", shortest_double(n.f));
}

Error JsonCursor::invalid_type(std::string_view what) {
  auto found = describe_unexpected();
  if (!found) return found.error();
  return error(fmt::format("invalid type: {}, expected {}", *found, what));
}

}  // namespace zx::updater::context
