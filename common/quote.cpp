/*
 * Writes text in quoted form for messages. quote decodes one character at a time and either copies
 * it or escapes it, with printable deciding which; bytes that do not decode are escaped singly.
 * backquote scans the whole text first and hands it to quote as soon as it meets something that
 * cannot stand between back quotes.
 */
#include "common/quote.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include "common/utf8.hpp"

namespace zx {

namespace {

bool printable(std::int32_t cp) {
  // The ASCII space is let through by itself because the space-separator category is not listed
  // below; a no-break space therefore gets escaped.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    std::int32_t cp = 0;
    const std::size_t width = utf8::Decode(text, cp);
    // Only one byte is skipped, and decoding starts afresh at the next: for \xc3 followed by "(",
    // the first byte becomes \xc3 and the bracket is kept.
    if (width == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const std::string_view encoded = text.substr(0, width);
    text.remove_prefix(width);
    // Tested before printable, since both characters are punctuation and would otherwise be copied
    // without a backslash.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.append(encoded);
    } else if (printable(cp)) {
      out.append(encoded);
    } else {
      switch (cp) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (cp < ' ' || cp == 0x7f) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", cp);
          } else if (cp < 0x10000) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
          } else {
            fmt::format_to(std::back_inserter(out), "\\U{:08x}", cp);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string backquote(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    std::int32_t cp = 0;
    const std::size_t width = utf8::Decode(rest, cp);
    if (width == 0 || cp == 0xfeff || cp == '`' || cp == 0x7f || (cp < ' ' && cp != '\t')) {
      // Starts again from the whole text, not from rest, so the part already scanned is kept.
      return quote(text);
    }
    rest.remove_prefix(width);
  }
  return "`" + std::string(text) + "`";
}

}  // namespace zx
