#include "zxprofiler/windows_outlook_profiler/registry_helpers.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "platform/dataprotect/crypt32.hpp"
#include "platform/registry/scoped_key.hpp"
#include "platform/win32/local_memory.hpp"
#include "platform/win32/wide.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace reg = platform::registry;
namespace dp = platform::dataprotect;

using OpenedKey = reg::ScopedKey;

bool Open(HKEY root, const std::string& key_path, reg::REGSAM access, OpenedKey& key) {
  return reg::RegOpenKeyExA(root, NormalizeKeyPath(key_path).c_str(), 0, access, key.out()) == 0;
}

// The value's bytes as stored; false when the key or the value cannot be read.
bool ReadBytes(HKEY root, const std::string& key_path, const std::string& value_name, reg::REGSAM access,
               std::string& bytes) {
  OpenedKey key;
  if (!Open(root, key_path, access, key)) return false;
  DWORD size = 0;
  if (reg::RegQueryValueExA(key.get(), value_name.c_str(), nullptr, nullptr, nullptr, &size) != 0) return false;
  bytes.assign(size, '\0');
  if (reg::RegQueryValueExA(key.get(), value_name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(bytes.data()),
                            &size) != 0) {
    return false;
  }
  bytes.resize(size);
  return true;
}

std::string TextOf(const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); }

// Opens the first component of the path and creates or opens the rest below it.
bool OpenForWriting(HKEY root, const std::string& key_path, OpenedKey& key) {
  std::string path = NormalizeKeyPath(key_path);
  auto slash = path.find('\\');
  std::string first = path.substr(0, slash);
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  OpenedKey top;
  if (reg::RegOpenKeyExA(root, first.c_str(), 0, reg::KEY_READ | reg::KEY_WRITE, top.out()) != 0) return false;
  return reg::RegCreateKeyExA(top.get(), rest.c_str(), 0, nullptr, reg::REG_OPTION_NON_VOLATILE,
                              reg::KEY_READ | reg::KEY_WRITE, nullptr, key.out(), nullptr) == 0;
}

bool SetValue(HKEY root, const std::string& key_path, const std::string& value_name, DWORD type, const BYTE* data,
              DWORD length) {
  OpenedKey key;
  if (!OpenForWriting(root, key_path, key)) return false;
  return reg::RegSetValueExA(key.get(), value_name.c_str(), 0, type, data, length) == 0;
}

// UTF-16LE with its NUL; the NUL alone for an empty or ill-formed text.
std::u16string WideWithNul(const std::string& utf8) {
  auto wide = utf8.empty() ? std::nullopt : platform::win32::ToWide(utf8);
  std::u16string text = wide ? *wide : std::u16string();
  text.push_back(u'\0');
  return text;
}

std::string LittleEndianBytes(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

}  // namespace

std::string NormalizeKeyPath(std::string key_path) {
  if (!key_path.empty() && key_path.back() == '\\') key_path.pop_back();
  if (!key_path.empty() && key_path.front() == '\\') key_path.erase(0, 1);
  return key_path;
}

std::string ReadRegString(HKEY root, const std::string& key_path, const std::string& value_name) {
  std::string bytes;
  if (!ReadBytes(root, key_path, value_name, reg::KEY_QUERY_VALUE, bytes)) return " ";
  return TextOf(bytes);
}

std::string ReadRegStringInView(HKEY root, const std::string& key_path, const std::string& value_name, bool view64) {
  std::string bytes;
  reg::REGSAM view = view64 ? reg::KEY_WOW64_64KEY : reg::KEY_WOW64_32KEY;
  if (!ReadBytes(root, key_path, value_name, reg::KEY_QUERY_VALUE | view, bytes)) return " ";
  return TextOf(bytes);
}

std::int32_t ReadRegDword(HKEY root, const std::string& key_path, const std::string& value_name) {
  OpenedKey key;
  if (!Open(root, key_path, reg::KEY_QUERY_VALUE, key)) return -1;
  std::uint32_t number = 0;
  DWORD size = sizeof number;
  if (reg::RegQueryValueExA(key.get(), value_name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&number),
                            &size) != 0) {
    return -1;
  }
  return static_cast<std::int32_t>(number);
}

int ReadRegValueText(HKEY root, const std::string& key_path, const std::string& value_name, std::string& out,
                     const char* format) {
  out.clear();
  OpenedKey key;
  if (!Open(root, key_path, reg::KEY_READ, key)) return kKeyNotOpened;
  DWORD type = 0, size = 0;
  if (reg::RegQueryValueExA(key.get(), value_name.c_str(), nullptr, &type, nullptr, &size) != 0) {
    return kValueNotQueried;
  }
  // One byte more than the data, so that a text without its NUL still ends in one.
  std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[size + 1]());
  if (!data) return kNoMemory;
  if (reg::RegQueryValueExA(key.get(), value_name.c_str(), nullptr, &type, data.get(), &size) != 0) {
    return kValueNotQueried;
  }
  out = FormatRegValue(data.get(), type, size, format);
  return kReadOk;
}

int ListRegSubKeys(HKEY root, const std::string& key_path, std::vector<std::string>& names) {
  OpenedKey key;
  if (!Open(root, key_path, reg::KEY_ENUMERATE_SUB_KEYS | reg::KEY_QUERY_VALUE, key)) return 1;
  DWORD count = 0;
  if (reg::RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr) != 0) {
    return 0;
  }
  for (DWORD i = 0; i < count; ++i) {
    char name[255];
    DWORD chars = sizeof name;
    if (reg::RegEnumKeyExA(key.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
    names.emplace_back(name, chars);
  }
  return 0;
}

std::optional<std::string> ReadRegUnicodeText(HKEY root, const std::string& key_path,
                                              const std::string& value_name) {
  std::string bytes;
  if (!ReadBytes(root, key_path, value_name, reg::KEY_READ, bytes)) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto unit = static_cast<char16_t>(static_cast<BYTE>(bytes[i]) | (static_cast<BYTE>(bytes[i + 1]) << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
    bool low_next = i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    if (high && low_next) {
      ++i;
    } else if (units[i] >= 0xD800 && units[i] <= 0xDFFF) {
      units[i] = 0xFFFD;
    }
  }
  return platform::win32::FromWide(units).value_or(std::string());
}

bool WriteRegString(HKEY root, const std::string& key_path, const std::string& value_name, const std::string& text) {
  // Counted with its NUL: readers that expect the standard form would otherwise read past it.
  return SetValue(root, key_path, value_name, reg::REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                  static_cast<DWORD>(text.size() + 1));
}

bool WriteRegDword(HKEY root, const std::string& key_path, const std::string& value_name, DWORD number) {
  BYTE bytes[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                   static_cast<BYTE>(number >> 24)};
  return SetValue(root, key_path, value_name, reg::REG_DWORD, bytes, sizeof bytes);
}

bool WriteRegBinary(HKEY root, const std::string& key_path, const std::string& value_name, const BYTE* bytes,
                    DWORD length) {
  return SetValue(root, key_path, value_name, reg::REG_BINARY, bytes, length);
}

void WriteRegBinaryHex(HKEY root, const std::string& key_path, const std::string& value_name,
                       const std::string& hex) {
  std::vector<BYTE> bytes;
  if (!HexTextToBytes(hex, bytes)) return;
  WriteRegBinary(root, key_path, value_name, bytes.data(), static_cast<DWORD>(bytes.size()));
}

void WriteRegUnicodeText(HKEY root, const std::string& key_path, const std::string& value_name,
                         const std::string& utf8) {
  std::u16string name = WideWithNul(value_name);
  std::string bytes = LittleEndianBytes(WideWithNul(utf8));
  OpenedKey key;
  if (!OpenForWriting(root, key_path, key)) return;
  reg::RegSetValueExW(key.get(), name.c_str(), 0, reg::REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                      static_cast<DWORD>(bytes.size()));
}

void WriteRegProtected(HKEY root, const std::string& key_path, const std::string& value_name,
                       const std::string& secret_utf8, const std::string& description_utf8) {
  std::string secret = LittleEndianBytes(WideWithNul(secret_utf8));
  std::u16string description = WideWithNul(description_utf8);
  dp::DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(secret.data())};
  dp::DATA_BLOB blob{};
  // When sealing fails the value is written empty: the secret is never stored in the clear.
  std::string bytes;
  if (dp::CryptProtectData(&in, description.c_str(), nullptr, nullptr, nullptr, dp::CRYPTPROTECT_UI_FORBIDDEN,
                           &blob)) {
    bytes = '\x02' + std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    platform::win32::LocalFree(blob.pbData);
  }
  WriteRegBinary(root, key_path, value_name, reinterpret_cast<const BYTE*>(bytes.data()),
                 static_cast<DWORD>(bytes.size()));
}

bool DeleteRegValue(HKEY root, const std::string& key_path, const std::string& value_name) {
  OpenedKey key;
  if (!Open(root, key_path, reg::KEY_SET_VALUE, key)) return false;
  return reg::RegDeleteValueA(key.get(), value_name.c_str()) == 0;
}

bool DeleteRegSubKey(HKEY root, const std::string& parent_path, const std::string& subkey) {
  OpenedKey key;
  if (!Open(root, parent_path, reg::KEY_SET_VALUE, key)) return false;
  return reg::RegDeleteKeyA(key.get(), subkey.c_str()) == 0;
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
