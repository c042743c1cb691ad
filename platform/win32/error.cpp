/*
 * Keeps a last error code for each thread and turns codes into message text. A lookup unwraps a
 * Windows code from its HRESULT, then tries the local table, then the messages of the fs layer.
 */
#include "platform/win32/error.hpp"

#include "platform/fs/errors.hpp"

namespace zx::platform::win32 {
namespace {
// A new thread starts at ERROR_SUCCESS; reading the code does not clear it.
thread_local DWORD last_error = ERROR_SUCCESS;

struct HresultText {
  std::uint32_t code;
  const char* text;
};

// The COM and Windows Runtime results that the stand-ins answer.
constexpr HresultText kHresultTexts[] = {
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004005, "Unspecified error"},
    {0x8000000B, "The operation attempted to access data outside the valid range"},
    {0x8000000E, "A method was called at an unexpected time."},
    {0x80000018, "A delegate was assigned when not allowed."},
    {0x80010106, "Cannot change thread mode after it is set."},
    {0x80040110, "Class does not support aggregation (or class object is remote)"},
    {0x80040154, "Class not registered"},
    {0x800401F0, "CoInitialize has not been called."},
    {0x800401F9, "Error in the DLL"},
};
}  // namespace

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

// For example, 0x80070005 is looked up as 5, while 0x80004005 is of another facility, stays whole
// and matches the table's "Unspecified error".
std::optional<std::string> FormatMessageW(DWORD code) {
  // An HRESULT of facility WIN32 has the text of the Windows code inside it.
  if (DWORD win32 = Win32CodeOf(static_cast<HRESULT>(code)); win32 != 0) code = win32;
  for (const auto& known : kHresultTexts) {
    if (known.code == code) return std::string(known.text) + "\r\n";
  }
  // Codes without a message all map to this one error, so it is tested before any text is asked
  // for.
  if (fs::SystemError(code).is(fs::kOtherSystemError)) return std::nullopt;
  return std::string(fs::SystemMessage(code)) + "\r\n";
}

}  // namespace zx::platform::win32
