#pragma once

// Automation's strings and variants as oleaut32 keeps them: a BSTR points at UTF-16 text that
// is preceded by its length in bytes and ended by a null; a VARIANT carries its type and value.

#include <cstdint>

#include "platform/win32/types.hpp"

namespace zx::platform::com {

using BSTR = win32::WCHAR*;
using VARTYPE = std::uint16_t;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  std::uint16_t reserved1 = 0, reserved2 = 0, reserved3 = 0;
  union {
    std::int32_t lVal;
    std::int64_t llVal;
    void* byref;
  };
};

BSTR SysAllocString(const win32::WCHAR* text);
BSTR SysAllocStringLen(const win32::WCHAR* text, win32::ULONG length);
void SysFreeString(BSTR text);
// Its length in UTF-16 units; 0 for null.
win32::ULONG SysStringLen(BSTR text);

namespace testing {
// Strings allocated and not yet freed.
long LiveBstrs();
}  // namespace testing

}  // namespace zx::platform::com
