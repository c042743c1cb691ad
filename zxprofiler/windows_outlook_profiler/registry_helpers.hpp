#pragma once

// The one layer through which the tool reads and changes the registry: each helper opens the
// keys it needs, does one thing and closes them; nothing is cached, nothing is logged, and
// failures show only in the result. Texts are narrow (ANSI) and go to the ANSI functions as
// they are.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

using platform::registry::BYTE;
using platform::registry::DWORD;
using platform::registry::HKEY;

// Drops one backslash at the end, then one at the start; nothing else changes.
std::string NormalizeKeyPath(std::string key_path);

// The value's text up to its first NUL (stored with or without one); " " when the key or the
// value cannot be read.
std::string ReadRegString(HKEY root, const std::string& key_path, const std::string& value_name);
// As ReadRegString, through the 64-bit view when `view64` is set, else the 32-bit one.
std::string ReadRegStringInView(HKEY root, const std::string& key_path, const std::string& value_name, bool view64);
// -1 when the key cannot be opened or the value is missing, unreadable or over four bytes.
std::int32_t ReadRegDword(HKEY root, const std::string& key_path, const std::string& value_name);

enum ReadStatus : int { kReadOk = 0, kKeyNotOpened = 1, kValueNotQueried = 2, kNoMemory = 3 };
// `out` is emptied first, and holds FormatRegValue of the value on kReadOk.
int ReadRegValueText(HKEY root, const std::string& key_path, const std::string& value_name, std::string& out,
                     const char* format);
// Appends the subkeys' names in the registry's order: 0, or 1 (list unchanged) when the key
// does not open.
int ListRegSubKeys(HKEY root, const std::string& key_path, std::vector<std::string>& names);

// The writers open the path's first component and create the rest below it; a first component
// that does not open (or may not be changed) writes nothing.
// REG_SZ with its terminating NUL, the form every reader of the registry expects.
bool WriteRegString(HKEY root, const std::string& key_path, const std::string& value_name, const std::string& text);
bool WriteRegDword(HKEY root, const std::string& key_path, const std::string& value_name, DWORD number);
bool WriteRegBinary(HKEY root, const std::string& key_path, const std::string& value_name, const BYTE* bytes,
                    DWORD length);
// The bytes a hex text spells; nothing when the text is not hex.
void WriteRegBinaryHex(HKEY root, const std::string& key_path, const std::string& value_name, const std::string& hex);
// The text of a REG_BINARY value that holds UTF-16LE (as WriteRegUnicodeText stores it), up to its
// first NUL, in UTF-8; a unit that is half a pair reads as U+FFFD. None when the value cannot be
// read.
std::optional<std::string> ReadRegUnicodeText(HKEY root, const std::string& key_path, const std::string& value_name);
// REG_BINARY holding the UTF-16LE text with its NUL.
void WriteRegUnicodeText(HKEY root, const std::string& key_path, const std::string& value_name,
                         const std::string& utf8);
// REG_BINARY: 0x02, then the secret (UTF-16LE with its NUL) sealed for the current user; zero
// bytes when sealing fails.
void WriteRegProtected(HKEY root, const std::string& key_path, const std::string& value_name,
                       const std::string& secret_utf8, const std::string& description_utf8);

bool DeleteRegValue(HKEY root, const std::string& key_path, const std::string& value_name);
// A subkey with subkeys of its own stays.
bool DeleteRegSubKey(HKEY root, const std::string& parent_path, const std::string& subkey);

// A value as text by its registry type; `format` is a printf pattern for one unsigned number
// ("%02X ", "%02x" or "%c"), applied per byte of REG_BINARY and once to a REG_DWORD.
std::string FormatRegValue(const BYTE* data, DWORD type, DWORD length, const char* format);
// "41 00 42 00" -> "AB": the characters of the low bytes of blank-separated hex numbers, zero
// bytes left out; the input itself when that leaves nothing.
std::string HexBytesToText(const std::string& text);
// "0A1b" -> 0x0A 0x1B; false (and nothing in `bytes`) for an odd length or a non-hex digit.
bool HexTextToBytes(const std::string& hex, std::vector<BYTE>& bytes);

}  // namespace zx::zxprofiler::windows_outlook_profiler
