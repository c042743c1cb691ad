/*
 * Reads form fields out of request bodies. ParseBodyForm picks the decoder from the method and the
 * media type: URL-encoded text is split and decoded pair by pair, and multipart bodies are walked
 * from delimiter to delimiter. ParseMediaType serves twice, for the request's Content-Type and for
 * the Content-Disposition of each part. The parsers move string views forward over the input and
 * copy out names and values, while file contents stay views into the body.
 */
#include "common/net/form.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include "common/net/http_server.hpp"

namespace zx::net {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The escapes are validated first, because decode_view needs well-formed input. "a+b%2B" becomes
// "a b+": the plain plus is a blank, the escaped one stays a plus.
Result<std::string> decode_piece(std::string_view piece) {
  auto pct = boost::urls::make_pct_string_view(piece);
  if (!pct) return fail("invalid URL escape in " + std::string(piece) + ": " + pct.error().message());
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  boost::urls::decode_view decoded(*pct, opt);
  return std::string(decoded.begin(), decoded.end());
}

// Token characters of RFC 7230.
bool is_tchar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Moves the caller's view past the token. An empty result means that the next character is no
// token character or the text has ended.
std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_tchar(s[n])) ++n;
  auto tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// ---- multipart/form-data ----

// Splits the lines of a part's header block; false on a line that is not "name: value".
bool parse_part_headers(std::string_view block, std::string_view nl, Headers& out) {
  while (!block.empty()) {
    auto end = block.find(nl);
    auto line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + nl.size());
    if (line.empty()) continue;
    auto colon = line.find(':');
    // One line without a name before a colon fails the whole block, and with it the whole form.
    if (colon == std::string_view::npos || colon == 0) return false;
    out.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

// Throughout the loop, pos stands just behind a delimiter line, where the next part's headers
// begin. A body that ends without a closing delimiter is an error, not a shorter form.
Result<Form> parse_multipart(std::string_view body, std::string_view boundary) {
  const std::string dash = "--" + std::string(boundary);
  Form form;
  form.multipart = true;

  // The first delimiter may open the body or follow a preamble; its line end ("\r\n" or a bare
  // "\n") is the one every later delimiter uses.
  std::size_t at = body.starts_with(dash) ? 0 : std::string_view::npos;
  if (at == std::string_view::npos) {
    // Searching for "\n" alone finds the delimiter after either kind of line end.
    auto found = body.find("\n" + dash);
    if (found == std::string_view::npos) return fail("multipart: NextPart: EOF");
    at = found + 1;
  }
  // What follows a delimiter: "--" for the last one, else optional blanks and a line end.
  auto after_delimiter = [&](std::size_t p, bool& last) -> std::size_t {
    if (body.substr(p, 2) == "--") {
      last = true;
      return p + 2;
    }
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
    if (body.substr(p, 2) == "\r\n") return p + 2;
    if (body.substr(p, 1) == "\n") return p + 1;
    return std::string_view::npos;
  };
  bool last = false;
  std::size_t pos = after_delimiter(at + dash.size(), last);
  if (pos == std::string_view::npos) return fail("multipart: NextPart: boundary line is malformed");
  const std::string nl = body.substr(0, pos).ends_with("\r\n") ? "\r\n" : "\n";
  // The line end before a delimiter belongs to the delimiter, so it does not become part of the
  // content.
  const std::string delimiter = nl + dash;
  // The next real delimiter line at or after `from`; text that only starts like one is content.
  auto next_delimiter = [&](std::size_t from, std::size_t& after) {
    // After a false match the search resumes one character further on. With boundary "ab", a
    // content line "--abc" is passed over because neither "--" nor a line end follows "--ab".
    for (auto d = body.find(delimiter, from); d != std::string_view::npos; d = body.find(delimiter, d + 1)) {
      after = after_delimiter(d + delimiter.size(), last);
      if (after != std::string_view::npos) return d;
    }
    return std::string_view::npos;
  };

  while (!last) {
    // A part: header lines, an empty line, the content up to the next delimiter.
    std::size_t head_end;
    std::string_view head_block;
    // A line end right here means a part without headers; head_block stays empty and the content
    // starts on the next line.
    if (body.substr(pos, nl.size()) == nl) {
      head_end = pos + nl.size();
    } else {
      auto blank = body.find(nl + nl, pos);
      if (blank == std::string_view::npos) return fail("multipart: NextPart: unexpected EOF");
      head_block = body.substr(pos, blank - pos);
      head_end = blank + 2 * nl.size();
    }
    std::size_t after = 0;
    auto next = next_delimiter(head_end, after);
    if (next == std::string_view::npos) return fail("multipart: NextPart: unexpected EOF");
    std::string_view content = body.substr(head_end, next - head_end);
    // Advanced before the checks below, so that a part skipped by continue still moves the loop
    // on.
    pos = after;

    Headers headers;
    if (!parse_part_headers(head_block, nl, headers)) return fail("multipart: NextPart: malformed MIME header");
    auto disposition = headers.get("Content-Disposition");
    // A part without a disposition, of another type or without a name is dropped without failing
    // the form.
    if (!disposition) continue;
    auto media = ParseMediaType(*disposition);
    if (!media || media->type != "form-data") continue;
    std::string name(media->param("name"));
    if (name.empty()) continue;
    std::string filename(media->param("filename"));
    if (filename.empty()) {
      form.values.emplace_back(std::move(name), std::string(content));
    } else {
      form.files.push_back(FormFile{std::move(name), std::move(filename),
                                    std::string(headers.get("Content-Type").value_or("application/octet-stream")),
                                    content});
    }
  }
  return form;
}

}  // namespace

std::string_view MediaType::param(std::string_view name) const {
  // The first match wins, and the comparison is exact: parsed names are lower-cased, so ask in
  // lower case. A missing parameter and an empty one look the same.
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType out;
  std::string_view s = trim(value);
  auto type = take_token(s);
  if (type.empty()) return fail("mime: no media type");
  // The subtype is optional, which lets "form-data" from a Content-Disposition pass as well as
  // "text/plain".
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    auto sub = take_token(s);
    if (sub.empty()) return fail("mime: expected token after slash");
    out.type = lowered(type) + "/" + lowered(sub);
  } else {
    out.type = lowered(type);
  }
  for (;;) {
    s = trim(s);
    if (s.empty()) break;
    if (s.front() != ';') return fail("mime: expected ';' in " + std::string(value));
    s.remove_prefix(1);
    s = trim(s);
    if (s.empty()) break;  // a trailing ";" is tolerated
    auto key = take_token(s);
    if (key.empty() || s.empty() || s.front() != '=') return fail("mime: invalid media parameter");
    s.remove_prefix(1);
    std::string val;
    if (!s.empty() && s.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < s.size(); ++i) {
        // A backslash makes the next character literal, so a quote written as \" does not end the
        // value.
        if (s[i] == '\\' && i + 1 < s.size()) {
          val += s[++i];
        } else if (s[i] == '"') {
          closed = true;
          break;
        } else {
          val += s[i];
        }
      }
      if (!closed) return fail("mime: unterminated quoted parameter value");
      // Here i is the index of the closing quote, so this drops the value together with both
      // quotes.
      s.remove_prefix(i + 1);
    } else {
      // An unquoted value ends at the first non-token character; if anything but blanks or ';'
      // follows, the next round fails.
      val = std::string(take_token(s));
      if (val.empty()) return fail("mime: invalid media parameter");
    }
    out.params.emplace_back(lowered(key), std::move(val));
  }
  return out;
}

Result<FormValues> ParseURLEncoded(std::string_view text) {
  FormValues out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' separates, so "a=b=c" gives key "a" and value "b=c". Without one, substr
    // takes the whole piece as the key.
    auto eq = piece.find('=');
    auto key = decode_piece(piece.substr(0, eq));
    if (!key) return fail(key.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = decode_piece(piece.substr(eq + 1));
      if (!v) return fail(v.error());
      value = std::move(*v);
    }
    out.emplace_back(std::move(*key), std::move(value));
  }
  return out;
}

Result<Form> ParseBodyForm(const HttpRequest& request) {
  // A form is looked for only with these methods, compared in upper case; otherwise the body is
  // not examined.
  if (request.method != "PUT" && request.method != "POST" && request.method != "PATCH") return Form{};
  auto content_type = request.headers.get("Content-Type");
  if (!content_type) return Form{};
  auto media = ParseMediaType(*content_type);
  if (!media) return fail(media.error());
  if (media->type == "application/x-www-form-urlencoded") {
    auto values = ParseURLEncoded(request.body_bytes());
    if (!values) return fail(values.error());
    return Form{false, std::move(*values), {}};
  }
  if (media->type == "multipart/form-data") {
    // This view points into media, which outlives the call below.
    auto boundary = media->param("boundary");
    if (boundary.empty()) return fail("no multipart boundary param in Content-Type");
    return parse_multipart(request.body_bytes(), boundary);
  }
  return Form{};
}

}  // namespace zx::net
