// Reading the proxy part of the Internet Settings from the calling thread's user's hive.

#include <optional>

#include <fmt/format.h>

#include "common/url/url.hpp"
#include "platform/registry/registry.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"
#include "updater/proxy_manager/proxy_manager.hpp"
#include "updater/src/context/log_facade.hpp"
#include "updater/src/context/os_text.hpp"

namespace zx::updater::proxy_manager {
namespace {

namespace reg = platform::registry;
using context::LogLevel;

constexpr std::string_view kWindowsTarget = "proxy_manager::windows";
constexpr char16_t kSettingsKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr reg::LSTATUS kMoreData = 234;

struct RawValue {
  reg::DWORD type = 0;
  std::string data;
};

// The value's type and bytes, however long it is; none when it is absent or unreadable.
std::optional<RawValue> query(reg::HKEY key, const char16_t* name) {
  const reg::LPCWSTR wide_name = name;
  RawValue value;
  reg::DWORD size = 0;
  if (reg::RegQueryValueExW(key, wide_name, nullptr, &value.type, nullptr, &size) != 0) return std::nullopt;
  while (true) {
    value.data.resize(size);
    auto status = reg::RegQueryValueExW(key, wide_name, nullptr, &value.type,
                                        reinterpret_cast<reg::BYTE*>(value.data.data()), &size);
    if (status == 0) break;
    // The value grew between the two calls: ask again with the size it has now.
    if (status != kMoreData) return std::nullopt;
  }
  value.data.resize(size);
  return value;
}

// A text value as UTF-16 with broken units replaced, its trailing NULs cut and, in a
// multi-string, the NULs between the strings turned into line feeds. An expandable string is
// not expanded.
std::optional<std::string> query_text(reg::HKEY key, const char16_t* name) {
  auto value = query(key, name);
  if (!value || (value->type != reg::REG_SZ && value->type != reg::REG_EXPAND_SZ && value->type != reg::REG_MULTI_SZ)) {
    return std::nullopt;
  }
  std::u16string units(value->data.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(value->data[2 * i]) |
                                     (static_cast<unsigned char>(value->data[2 * i + 1]) << 8));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  if (value->type == reg::REG_MULTI_SZ) {
    for (auto& unit : units) {
      if (unit == u'\0') unit = u'\n';
    }
  }
  return platform::win32::FromWideLossy(units);
}

// "ProxyEnable" counts only as a 4-byte number of either byte order.
std::optional<std::uint32_t> query_dword(reg::HKEY key, const char16_t* name) {
  auto value = query(key, name);
  if (!value || value->data.size() != 4) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(value->data.data());
  if (value->type == reg::REG_DWORD) return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
  if (value->type == reg::REG_DWORD_BIG_ENDIAN) return (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  return std::nullopt;
}

void append_parsed(std::vector<ProxyConfiguration>& list, ProxyKind kind, const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed) {
    context::log(LogLevel::Warn, kWindowsTarget,
                 fmt::format("Invalid url: {}, error: {}", url::without_userinfo(text), parsed.error().message()));
    return;
  }
  list.push_back({kind, std::move(*parsed)});
}

std::string with_scheme(std::string_view text) {
  if (text.starts_with("http:") || text.starts_with("https:")) return std::string(text);
  return "http://" + std::string(text);
}

// A plain "host:port" serves every scheme. Windows also keeps one proxy per scheme as
// "http=host:port;https=host:port;ftp=..."; taken as one URL that would give a bogus proxy, so
// the http and https parts become entries for their own scheme and the others are not used.
void append_manual(std::vector<ProxyConfiguration>& list, std::string_view text) {
  if (text.find('=') == std::string_view::npos) {
    append_parsed(list, ProxyKind::AllTargets, with_scheme(text));
    return;
  }
  while (!text.empty()) {
    auto end = text.find(';');
    std::string_view part = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto equals = part.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view scheme = part.substr(0, equals);
    std::string_view address = part.substr(equals + 1);
    while (!address.empty() && address.front() == ' ') address.remove_prefix(1);
    while (!address.empty() && address.back() == ' ') address.remove_suffix(1);
    if (address.empty()) continue;
    if (scheme == "http") append_parsed(list, ProxyKind::HttpTargets, with_scheme(address));
    if (scheme == "https") append_parsed(list, ProxyKind::HttpsTargets, with_scheme(address));
  }
}

}  // namespace

std::expected<std::vector<ProxyConfiguration>, std::string> read_internet_settings() {
  reg::HKEY root = nullptr;
  if (reg::RegOpenCurrentUser(reg::KEY_READ, &root) != 0) return std::unexpected("failed to open proxy");
  reg::HKEY key = nullptr;
  const auto opened = reg::RegOpenKeyExW(root, kSettingsKey, 0, reg::KEY_READ, &key);
  if (reg::RegCloseKey(root) != 0) {
    if (opened == 0) reg::RegCloseKey(key);
    return std::unexpected("failed to close current user registry key");
  }
  if (opened != 0) {
    const auto code = static_cast<platform::win32::DWORD>(opened);
    return std::unexpected(context::os_text(platform::win32::FormatMessageW(code).value_or("Unknown error"), opened));
  }

  std::vector<ProxyConfiguration> list;
  if (auto script = query_text(key, u"AutoConfigURL")) append_parsed(list, ProxyKind::AutoConfigScript, *script);
  const auto enabled = query_dword(key, u"ProxyEnable");
  const auto server = query_text(key, u"ProxyServer");
  if (enabled == 1u && server) append_manual(list, *server);
  reg::RegCloseKey(key);
  return list;
}

}  // namespace zx::updater::proxy_manager
