#pragma once

// The copy hook that the shell consults before it copies, moves, renames or deletes a folder;
// its answer (IDYES, IDNO, IDCANCEL) lets the operation go ahead, skips it or stops it.

#include "platform/com/unknown.hpp"
#include "platform/shell/shellapi.hpp"

namespace zx::platform::shell {

inline constexpr com::IID IID_ICopyHookW{0x000214FC, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class ICopyHookW : public com::IUnknown {
 public:
  // `operation` is one of the file operations' FO_ codes; the destination is null for a delete.
  virtual UINT CopyCallback(HWND hwnd, UINT operation, UINT flags, LPCWSTR source, DWORD sourceAttributes,
                            LPCWSTR destination, DWORD destinationAttributes) = 0;

 protected:
  ~ICopyHookW() = default;
};

}  // namespace zx::platform::shell
