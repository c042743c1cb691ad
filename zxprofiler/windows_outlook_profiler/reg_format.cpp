#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/hex.hpp"
#include "zxprofiler/windows_outlook_profiler/registry_helpers.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace reg = platform::registry;

std::string FormatNumber(const char* format, unsigned number) {
  char piece[16];
  int n = std::snprintf(piece, sizeof piece, format, number);
  if (n <= 0) return {};
  // "%c" of a zero byte writes the NUL itself: it adds nothing.
  return std::string(piece, ::strnlen(piece, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof piece - 1)));
}

}  // namespace

std::string FormatRegValue(const BYTE* data, DWORD type, DWORD length, const char* format) {
  const char* text = reinterpret_cast<const char*>(data);
  switch (type) {
    case reg::REG_NONE:
      return "Undefined value type. Possible bad key";
    case reg::REG_SZ:
    case reg::REG_EXPAND_SZ:
      return std::string(text, ::strnlen(text, length));
    case reg::REG_BINARY: {
      std::string out;
      for (DWORD i = 0; i < length; ++i) out += FormatNumber(format, data[i]);
      return out;
    }
    case reg::REG_DWORD: {
      unsigned number = 0;
      for (DWORD i = 0; i < 4 && i < length; ++i) number |= unsigned(data[i]) << (8 * i);
      return FormatNumber(format, number);
    }
    case reg::REG_LINK:
      return "Unicode link. Can not be read";
    case reg::REG_MULTI_SZ: {
      std::string out;
      for (DWORD at = 0; at < length;) {
        std::size_t size = ::strnlen(text + at, length - at);
        if (size == 0) break;
        out.append(text + at, size);
        out += ' ';
        at += static_cast<DWORD>(size) + 1;
      }
      return out + ' ';
    }
    case reg::REG_RESOURCE_LIST:
      return "Resource list. Not yet implemented";
    default:
      return {};
  }
}

std::string HexBytesToText(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto start = text.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    auto end = text.find(' ', start);
    std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto byte = static_cast<unsigned char>(std::strtoul(piece.c_str(), nullptr, 16) & 0xFF);
    if (byte != 0) out += static_cast<char>(byte);
    at = end == std::string::npos ? text.size() : end;
  }
  return out.empty() ? text : out;
}

bool HexTextToBytes(const std::string& hex, std::vector<BYTE>& bytes) {
  bytes.clear();
  if (hex.size() % 2 != 0) return false;
  auto decoded = zx::hex::decode(hex);
  if (!decoded) return false;
  bytes.assign(decoded->begin(), decoded->end());
  return true;
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
