#pragma once

// The shell's items and item arrays, as Explorer hands a selection to a command. An item made
// from a path answers its file-system path; a virtual item (no path) has none.

#include <optional>
#include <string>
#include <vector>

#include "platform/com/unknown.hpp"

namespace zx::platform::shell {

using com::HRESULT;
using com::REFIID;
using win32::DWORD;
using win32::LPWSTR;
using win32::ULONG;

enum SIGDN : std::int32_t { SIGDN_NORMALDISPLAY = 0, SIGDN_FILESYSPATH = static_cast<std::int32_t>(0x80058000) };

inline constexpr com::IID IID_IShellItem{0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};
inline constexpr com::IID IID_IShellItemArray{0xB63EA76D, 0x1F85, 0x456F, {0xA1, 0x9C, 0x48, 0x15, 0x9E, 0xFA, 0x85, 0x8B}};

class IShellItem : public com::IUnknown {
 public:
  virtual HRESULT BindToHandler(void* bindContext, REFIID handler, REFIID riid, void** out) = 0;
  virtual HRESULT GetParent(IShellItem** parent) = 0;
  // A task-memory copy of the name (CoTaskMemFree).
  virtual HRESULT GetDisplayName(SIGDN form, LPWSTR* name) = 0;
  virtual HRESULT GetAttributes(DWORD mask, DWORD* attributes) = 0;
  virtual HRESULT Compare(IShellItem* other, DWORD hint, int* order) = 0;

 protected:
  ~IShellItem() = default;
};

class IShellItemArray : public com::IUnknown {
 public:
  virtual HRESULT BindToHandler(void* bindContext, REFIID handler, REFIID riid, void** out) = 0;
  virtual HRESULT GetPropertyStore(DWORD flags, REFIID riid, void** out) = 0;
  virtual HRESULT GetPropertyDescriptionList(const void* key, REFIID riid, void** out) = 0;
  virtual HRESULT GetAttributes(DWORD flags, DWORD mask, DWORD* attributes) = 0;
  virtual HRESULT GetCount(DWORD* count) = 0;
  virtual HRESULT GetItemAt(DWORD index, IShellItem** item) = 0;
  virtual HRESULT EnumItems(void** enumerator) = 0;

 protected:
  ~IShellItemArray() = default;
};

// A selection in order: a Windows path per item, none for a virtual item. The caller holds the
// only reference.
IShellItemArray* ShellItemArrayOf(const std::vector<std::optional<std::u16string>>& paths);

}  // namespace zx::platform::shell
