#include "common/url/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace zx::url {
namespace {

bool Unsafe(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '|' ||
         c == '\\' || c == '^';
}

// Surrounding blanks and control characters are dropped and the rest encoded where a URL cannot
// hold it, as the URL standard's parser does.
std::string Encoded(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (Unsafe(c)) out += fmt::format("%{:02X}", c);
    else out += ch;
  }
  return out;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Special {
  std::string_view scheme;
  std::string_view default_port;
};
constexpr std::array<Special, 5> kSpecial{{{"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"}}};

const Special* SpecialScheme(std::string_view scheme) {
  auto it = std::find_if(kSpecial.begin(), kSpecial.end(), [&](const Special& s) { return s.scheme == scheme; });
  return it == kSpecial.end() ? nullptr : &*it;
}

// Web schemes take any run of slashes or backslashes after the colon as the start of the
// authority ("http:proxy:8080", "https:\\host"), as browsers do.
std::string WithAuthoritySlashes(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !SpecialScheme(Lower(text.substr(0, colon)))) return std::string(text);
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string out = Lower(text.substr(0, colon)) + "://";
  for (char c : rest) out += c == '\\' ? '/' : c;
  return out;
}

// The description of what makes the authority of a web URL unusable, if anything does.
std::optional<std::string_view> AuthorityFault(std::string_view text) {
  auto start = text.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view authority = text.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "invalid IPv6 address";
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return "invalid IPv6 address";
      port = authority.substr(close + 2);
    }
    authority = authority.substr(0, close + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return "empty host";
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return "invalid port number";
  auto digits = port;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 5 || (digits.size() == 5 && digits > "65535")) return "invalid port number";
  if (!authority.starts_with('[') && authority.find('%') != std::string_view::npos) return "invalid domain character";
  return std::nullopt;
}

// A scheme is a letter, then letters, digits, "+", "-" or ".", then a colon.
bool HasScheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  std::string encoded = Encoded(WithAuthoritySlashes(Trimmed(text)));
  if (!HasScheme(encoded)) return fail(kErrRelativeWithoutBase);
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) {
    if (auto fault = AuthorityFault(encoded)) return fail(Error(std::string(*fault)));
    return fail(Error(fmt::format("invalid URL: {}", parsed.error().message())));
  }
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  const Special* special = SpecialScheme(url.scheme());
  if (special) {
    if (auto fault = AuthorityFault(encoded)) return fail(Error(std::string(*fault)));
    // The port as a number: leading zeros go, and the scheme's own port is not written.
    if (url.has_port() && !url.port().empty()) url.set_port_number(url.port_number());
    if (url.has_port() && (url.port().empty() || url.port() == special->default_port)) url.remove_port();
    if (url.encoded_path().empty()) url.set_path_absolute(true);
  }
  if (url.has_authority()) url.set_encoded_host(Lower(url.encoded_host()));
  return Url{std::string(url.buffer()), std::string(url.scheme()), std::string(url.encoded_host())};
}

Result<std::string> parse(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return fail(std::move(parsed.error()));
  return std::move(parsed->text);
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

std::string without_userinfo(std::string_view text) {
  // Taken from the text itself, so that a URL that does not parse loses its password too.
  const auto start = text.find("//");
  if (start == std::string_view::npos) return std::string(text);
  const auto authority_end = text.find_first_of("/?#", start + 2);
  const auto at = text.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start + 2)) + std::string(text.substr(at + 1));
}

std::optional<std::string> windows_path_from_file_url(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed || parsed->scheme != "file") return std::nullopt;
  auto uri = boost::urls::parse_uri(parsed->text);
  if (!uri || !uri->is_path_absolute()) return std::nullopt;
  auto segments = uri->encoded_segments();
  auto it = segments.begin();
  std::string path;
  if (parsed->host.empty() || parsed->host == "localhost") {
    if (it == segments.end()) return std::nullopt;
    std::string_view drive = *it;
    bool letter = !drive.empty() && std::isalpha(static_cast<unsigned char>(drive[0]));
    bool colon = drive.size() == 2 && drive[1] == ':';
    bool encoded_colon = drive.size() == 4 && drive.substr(1, 2) == "%3" && (drive[3] == 'A' || drive[3] == 'a');
    if (!letter || !(colon || encoded_colon)) return std::nullopt;
    path.append(1, drive[0]).append(":");
    ++it;
  } else {
    path = "\\\\" + parsed->host;
  }
  for (; it != segments.end(); ++it) {
    std::string decoded = (*it).decode();
    if (!utf8::Valid(decoded)) return std::nullopt;
    // A folder's name never holds a separator or a NUL: one that decodes to them would add
    // path elements ("..") that the URL's own segments do not have.
    if (decoded.find_first_of(std::string_view("\\/\0", 3)) != std::string::npos) return std::nullopt;
    path.append("\\").append(decoded);
  }
  return path;
}

std::string query_escape(std::string_view text) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(text, boost::urls::unreserved_chars, opts);
}

}  // namespace zx::url
