#include "common/url/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include <cctype>

#include <fmt/format.h>

namespace zx::url {
namespace {

bool Unsafe(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '|' ||
         c == '\\' || c == '^';
}

// Surrounding blanks and control characters are dropped and the rest encoded where a URL cannot
// hold it, as the URL standard's parser does.
std::string Encoded(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (Unsafe(c)) out += fmt::format("%{:02X}", c);
    else out += ch;
  }
  return out;
}

}  // namespace

Result<std::string> parse(std::string_view text) {
  std::string encoded = Encoded(text);
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) {
    if (boost::urls::parse_relative_ref(encoded)) return fail(kErrRelativeWithoutBase);
    return fail(Error(fmt::format("invalid URL: {}", parsed.error().message())));
  }
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  std::string host(url.encoded_host());
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  url.set_encoded_host(host);
  if ((url.scheme() == "http" || url.scheme() == "https") && url.encoded_path().empty()) url.set_path_absolute(true);
  return std::string(url.buffer());
}

std::string for_log(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return "<unparsable URL>";
  boost::urls::url url(*parsed);
  url.remove_userinfo();
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

std::string query_escape(std::string_view text) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(text, boost::urls::unreserved_chars, opts);
}

}  // namespace zx::url
