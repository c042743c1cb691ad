#include "provider/winrt/call.hpp"

#include <fmt/format.h>

#include "common/log/logger.hpp"
#include "provider/winrt/guid.hpp"

namespace zx::skyfold::winrt {

zx::Result<void*> IUnknown::QueryInterface(const GUID& iid) const {
  void* out = nullptr;
  if (auto s = Check(CallSlot(iface_, 0, &iid, &out)); !s) return zx::fail(s.error());
  return out;
}

ULONG IUnknown::AddRef() const { return CallSlot<ULONG>(iface_, 1); }
ULONG IUnknown::Release() const { return CallSlot<ULONG>(iface_, 2); }

zx::Result<std::vector<GUID>> IInspectable::GetIids() const {
  ULONG count = 0;
  GUID* block = nullptr;
  if (auto s = Check(CallSlot(iface_, 3, &count, &block)); !s) return zx::fail(s.error());
  std::vector<GUID> ids(block, block + (block != nullptr ? count : 0));
  coTaskMemFree(block);
  return ids;
}

zx::Result<std::string> IInspectable::GetRuntimeClassName() const { return GetText(iface_, 4); }
zx::Result<std::uint32_t> IInspectable::GetTrustLevel() const { return GetValue<std::uint32_t>(iface_, 5); }

void ReleaseIf(void* iface) {
  if (iface != nullptr) CallSlot<ULONG>(iface, 2);
}

zx::Result<std::string> GetText(void* iface, int slot) {
  HSTRING cell = nullptr;
  if (auto s = Check(CallSlot(iface, slot, &cell)); !s) {
    DeleteHString(cell);
    return zx::fail(s.error());
  }
  return TakeHString(cell);
}

zx::Result<void*> GetObject(void* iface, int slot) {
  void* cell = nullptr;
  if (auto s = Check(CallSlot(iface, slot, &cell)); !s) return zx::fail(s.error());
  return cell;
}

zx::Status SetText(void* iface, int slot, std::string_view text) {
  auto arg = HStringArg::Make(text);
  if (!arg) return zx::fail(arg.error());
  return Check(CallSlot(iface, slot, arg->get()));
}

zx::Result<void*> TextToObject(void* iface, int slot, std::string_view text) {
  auto arg = HStringArg::Make(text);
  if (!arg) return zx::fail(arg.error());
  void* cell = nullptr;
  if (auto s = Check(CallSlot(iface, slot, arg->get(), &cell)); !s) return zx::fail(s.error());
  return cell;
}

void* DeclaringInterface(void* object, const GUID& iid) {
  auto declared = IUnknown(object).QueryInterface(iid);
  if (!declared) {
    zx::log::Entry()
        .WithError(declared.error())
        .Fatal(fmt::format("[winrt] object does not answer its class's interface {}", GUIDToString(iid)));
  }
  return *declared;
}

zx::Result<void*> ActivateInstance(std::string_view className) {
  auto name = HStringArg::Make(className);
  if (!name) return zx::fail(name.error());
  void* instance = nullptr;
  if (auto s = Check(roActivateInstance(name->get(), &instance)); !s) return zx::fail(s.error());
  return instance;
}

zx::Result<void*> GetActivationFactory(std::string_view className, const GUID& statics) {
  auto name = HStringArg::Make(className);
  if (!name) return zx::fail(name.error());
  void* factory = nullptr;
  if (auto s = Check(roGetActivationFactory(name->get(), &statics, &factory)); !s) return zx::fail(s.error());
  return factory;
}

}  // namespace zx::skyfold::winrt
