#pragma once

// The shell's context-menu command interfaces (the Windows 11 menu), their enumeration and the
// site an object is placed in.

#include "platform/shell/shell_items.hpp"

namespace zx::platform::shell {

using win32::BOOL;

inline constexpr com::IID IID_IExplorerCommand{0xA08CE4D0, 0xFA25, 0x44AB, {0xB5, 0x7C, 0xC7, 0xB1, 0xC3, 0x23, 0xE0, 0xB9}};
inline constexpr com::IID IID_IEnumExplorerCommand{0xA88826F8, 0x186F, 0x4987, {0xAA, 0xDE, 0xEA, 0x0C, 0xEF, 0x8F, 0xBF, 0xE8}};
inline constexpr com::IID IID_IObjectWithSite{0xFC4801A3, 0x2BA9, 0x11CF, {0xA2, 0x29, 0x00, 0xAA, 0x00, 0x3D, 0x73, 0x52}};

using EXPCMDSTATE = DWORD;
inline constexpr EXPCMDSTATE ECS_ENABLED = 0x0;
inline constexpr EXPCMDSTATE ECS_DISABLED = 0x1;
inline constexpr EXPCMDSTATE ECS_HIDDEN = 0x2;
using EXPCMDFLAGS = DWORD;
inline constexpr EXPCMDFLAGS ECF_DEFAULT = 0x0;
inline constexpr EXPCMDFLAGS ECF_HASSUBCOMMANDS = 0x1;

class IEnumExplorerCommand;

class IExplorerCommand : public com::IUnknown {
 public:
  // Texts are task-memory copies (CoTaskMemFree).
  virtual HRESULT GetTitle(IShellItemArray* items, LPWSTR* name) = 0;
  virtual HRESULT GetIcon(IShellItemArray* items, LPWSTR* icon) = 0;
  virtual HRESULT GetToolTip(IShellItemArray* items, LPWSTR* tip) = 0;
  virtual HRESULT GetCanonicalName(com::GUID* name) = 0;
  virtual HRESULT GetState(IShellItemArray* items, BOOL okToBeSlow, EXPCMDSTATE* state) = 0;
  virtual HRESULT Invoke(IShellItemArray* items, void* bindContext) = 0;
  virtual HRESULT GetFlags(EXPCMDFLAGS* flags) = 0;
  virtual HRESULT EnumSubCommands(IEnumExplorerCommand** commands) = 0;

 protected:
  ~IExplorerCommand() = default;
};

class IEnumExplorerCommand : public com::IUnknown {
 public:
  virtual HRESULT Next(ULONG count, IExplorerCommand** commands, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumExplorerCommand** copy) = 0;

 protected:
  ~IEnumExplorerCommand() = default;
};

class IObjectWithSite : public com::IUnknown {
 public:
  virtual HRESULT SetSite(com::IUnknown* site) = 0;
  virtual HRESULT GetSite(REFIID riid, void** site) = 0;

 protected:
  ~IObjectWithSite() = default;
};

}  // namespace zx::platform::shell
