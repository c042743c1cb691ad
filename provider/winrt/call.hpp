#pragma once

// Calling Windows Runtime objects: an interface address's first word is its table of entries,
// and every entry takes the address first. Wrappers are plain holders of an address: making,
// copying or dropping one adds and releases nothing; the owner of a reference releases it once.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "provider/winrt/base.hpp"
#include "provider/winrt/com_error.hpp"
#include "provider/winrt/hstring.hpp"

namespace zx::skyfold::winrt {

using Entry = void (*)();

// Calls the entry at `slot` of the interface with the arguments as they stand.
template <class Result = HRESULT, class... Args>
Result CallSlot(void* iface, int slot, Args... args) {
  auto entry = reinterpret_cast<Result (*)(void*, Args...)>((*static_cast<Entry**>(iface))[slot]);
  return entry(iface, args...);
}

class IUnknown {
 public:
  IUnknown() = default;
  explicit IUnknown(void* iface) : iface_(iface) {}
  void* Raw() const { return iface_; }
  explicit operator bool() const { return iface_ != nullptr; }

  // The interface for the id, owned by the caller.
  zx::Result<void*> QueryInterface(const GUID& iid) const;
  ULONG AddRef() const;
  ULONG Release() const;

 protected:
  void* iface_ = nullptr;
};

class IInspectable : public IUnknown {
 public:
  using IUnknown::IUnknown;
  // The ids are copied out of the block Windows gives, which is freed with CoTaskMemFree.
  zx::Result<std::vector<GUID>> GetIids() const;
  zx::Result<std::string> GetRuntimeClassName() const;
  zx::Result<std::uint32_t> GetTrustLevel() const;
};

// Releases an interface address that may be null.
void ReleaseIf(void* iface);

// Interface members: the cell of a value holds zero (an object's null) before the call; on a
// failure the outputs are dropped.
template <class T>
zx::Result<T> GetValue(void* iface, int slot) {
  T cell{};
  if (auto s = Check(CallSlot(iface, slot, &cell)); !s) return zx::fail(s.error());
  return cell;
}

inline zx::Result<bool> GetBool(void* iface, int slot) {
  auto cell = GetValue<std::uint8_t>(iface, slot);
  if (!cell) return zx::fail(cell.error());
  return *cell != 0;
}

zx::Result<std::string> GetText(void* iface, int slot);
zx::Result<void*> GetObject(void* iface, int slot);

template <class T>
zx::Status SetValue(void* iface, int slot, T value) {
  return Check(CallSlot(iface, slot, value));
}

inline zx::Status SetBool(void* iface, int slot, bool value) {
  return SetValue<std::uint8_t>(iface, slot, value ? 1 : 0);
}

zx::Status SetText(void* iface, int slot, std::string_view text);
// A text argument and an object result (GetFileFromPathAsync, GetSyncRootInformationForId).
zx::Result<void*> TextToObject(void* iface, int slot, std::string_view text);

// A class member: queries the object for the interface that declares the member (anew on every
// call), runs `member` on it and releases it, on failure too. An object that refuses is not of
// the wrapper's class: a programming error that ends the process.
void* DeclaringInterface(void* object, const GUID& iid);

template <class F>
auto CallDeclared(void* object, const GUID& iid, F&& member) {
  void* declared = DeclaringInterface(object, iid);
  auto result = member(declared);
  ReleaseIf(declared);
  return result;
}

// A default constructor: the new object's inspectable interface, owned by the caller.
zx::Result<void*> ActivateInstance(std::string_view className);
// The class's activation factory for its statics interface, owned by the caller.
zx::Result<void*> GetActivationFactory(std::string_view className, const GUID& statics);

// A static member: the factory is obtained anew, the member called on it, the factory released.
template <class F>
auto CallStatic(std::string_view className, const GUID& statics, F&& member) -> decltype(member(nullptr)) {
  auto factory = GetActivationFactory(className, statics);
  if (!factory) return std::unexpected(factory.error());
  auto result = member(*factory);
  ReleaseIf(*factory);
  return result;
}

}  // namespace zx::skyfold::winrt
