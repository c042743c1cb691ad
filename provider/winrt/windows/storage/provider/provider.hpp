/*
 * Wraps the sync-root and item-property classes in pairs. A class with a small leading i expects
 * the address of exactly that interface and calls its vtable entries directly; its capitalised
 * partner may hold any interface of the object and queries for the right one on every call, then
 * uses the first class on it. A typical registration activates an information object, fills it
 * through the setters, adds definitions to its vector and passes it to the manager. Setting item
 * properties returns an action that the caller must await.
 */
#pragma once

// Windows.Storage.Provider: sync-root information and its manager, item properties and item
// property definitions. Class operations query the class's default interface anew for each
// call; static members obtain their factory anew. The wrappers keep no state.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/winrt/ids.hpp"
#include "provider/winrt/call.hpp"
#include "provider/winrt/windows/foundation/async.hpp"
#include "provider/winrt/windows/foundation/collections/collections.hpp"
#include "provider/winrt/windows/foundation/uri.hpp"
#include "provider/winrt/windows/storage/storage.hpp"
#include "provider/winrt/windows/storage/streams/streams.hpp"

namespace zx::skyfold::winrt::storage::provider {

using platform::winrt::IID_IStorageProviderItemPropertiesStatics;
using platform::winrt::IID_IStorageProviderItemProperty;
using platform::winrt::IID_IStorageProviderItemPropertyDefinition;
using platform::winrt::IID_IStorageProviderSyncRootInfo;
using platform::winrt::IID_IStorageProviderSyncRootManagerStatics;

// Used for its static members, so no instance of this class is created here.
inline constexpr std::string_view kStorageProviderItemPropertiesClass =
    "Windows.Storage.Provider.StorageProviderItemProperties";
// Activated by its callers with ActivateInstance and held as a StorageProviderItemProperty.
inline constexpr std::string_view kStorageProviderItemPropertyClass = "Windows.Storage.Provider.StorageProviderItemProperty";
// One definition describes one custom property by id and display name; instances come from
// activation.
inline constexpr std::string_view kStorageProviderItemPropertyDefinitionClass =
    "Windows.Storage.Provider.StorageProviderItemPropertyDefinition";
// Must match the Windows class name exactly, since activation finds the class by this text.
inline constexpr std::string_view kStorageProviderSyncRootInfoClass = "Windows.Storage.Provider.StorageProviderSyncRootInfo";
// Names the factory behind the register, unregister and lookup functions.
inline constexpr std::string_view kStorageProviderSyncRootManagerClass =
    "Windows.Storage.Provider.StorageProviderSyncRootManager";
// A WinRT type signature: the class name followed by the id of its default interface. Ids of
// generic interfaces over this class are computed from it, so changing a single character would
// give a different id.
inline constexpr std::string_view kStorageProviderItemPropertySignature =
    "rc(Windows.Storage.Provider.StorageProviderItemProperty;{476cb558-730b-4188-b7b5-63b716ed476d})";

// The enumerations as Windows defines them.
using StorageProviderHydrationPolicy = std::int32_t;
using StorageProviderHydrationPolicyModifier = std::uint32_t;
using StorageProviderPopulationPolicy = std::int32_t;
using StorageProviderInSyncPolicy = std::uint32_t;
using StorageProviderHardlinkPolicy = std::uint32_t;
using StorageProviderProtectionMode = std::int32_t;

// Getter and setter normally sit side by side in the vtable, as with 6 and 7 for the id. Each
// number has to stay with its method and value type, since the compiler can't check them against
// Windows.
class iStorageProviderSyncRootInfo : public IInspectable {
 public:
  using IInspectable::IInspectable;
  zx::Result<std::string> GetId() const { return GetText(iface_, 6); }
  zx::Status SetId(std::string_view v) const { return SetText(iface_, 7, v); }
  zx::Result<streams::IBuffer> GetContext() const;
  // Passes the buffer's address as it stands; the wrapper given by the caller stays responsible
  // for its own reference.
  zx::Status SetContext(const streams::IBuffer& v) const { return Check(CallSlot(iface_, 9, v.Raw())); }
  zx::Result<IStorageFolder> GetPath() const;
  zx::Status SetPath(const IStorageFolder& v) const { return Check(CallSlot(iface_, 11, v.Raw())); }
  zx::Result<std::string> GetDisplayNameResource() const { return GetText(iface_, 12); }
  zx::Status SetDisplayNameResource(std::string_view v) const { return SetText(iface_, 13, v); }
  zx::Result<std::string> GetIconResource() const { return GetText(iface_, 14); }
  zx::Status SetIconResource(std::string_view v) const { return SetText(iface_, 15, v); }
  // Windows passes this policy as a signed 32-bit number, and the template argument must have the
  // same width as the cell it writes.
  zx::Result<StorageProviderHydrationPolicy> GetHydrationPolicy() const { return GetValue<std::int32_t>(iface_, 16); }
  zx::Status SetHydrationPolicy(StorageProviderHydrationPolicy v) const { return SetValue(iface_, 17, v); }
  zx::Result<StorageProviderHydrationPolicyModifier> GetHydrationPolicyModifier() const {
    // Unsigned, because this enumeration is a set of flags that can be combined; WinRT uses UInt32
    // for such sets and Int32 for plain ones.
    return GetValue<std::uint32_t>(iface_, 18);
  }
  zx::Status SetHydrationPolicyModifier(StorageProviderHydrationPolicyModifier v) const { return SetValue(iface_, 19, v); }
  zx::Result<StorageProviderPopulationPolicy> GetPopulationPolicy() const { return GetValue<std::int32_t>(iface_, 20); }
  zx::Status SetPopulationPolicy(StorageProviderPopulationPolicy v) const { return SetValue(iface_, 21, v); }
  // Also a set of flags, hence unsigned like the hydration modifier.
  zx::Result<StorageProviderInSyncPolicy> GetInSyncPolicy() const { return GetValue<std::uint32_t>(iface_, 22); }
  zx::Status SetInSyncPolicy(StorageProviderInSyncPolicy v) const { return SetValue(iface_, 23, v); }
  zx::Result<StorageProviderHardlinkPolicy> GetHardlinkPolicy() const { return GetValue<std::uint32_t>(iface_, 24); }
  zx::Status SetHardlinkPolicy(StorageProviderHardlinkPolicy v) const { return SetValue(iface_, 25, v); }
  // Uses the boolean helpers instead of GetValue and SetValue, as a WinRT boolean is one byte
  // wide.
  zx::Result<bool> GetShowSiblingsAsGroup() const { return GetBool(iface_, 26); }
  zx::Status SetShowSiblingsAsGroup(bool v) const { return SetBool(iface_, 27, v); }
  zx::Result<std::string> GetVersion() const { return GetText(iface_, 28); }
  zx::Status SetVersion(std::string_view v) const { return SetText(iface_, 29, v); }
  zx::Result<StorageProviderProtectionMode> GetProtectionMode() const { return GetValue<std::int32_t>(iface_, 30); }
  zx::Status SetProtectionMode(StorageProviderProtectionMode v) const { return SetValue(iface_, 31, v); }
  zx::Result<bool> GetAllowPinning() const { return GetBool(iface_, 32); }
  zx::Status SetAllowPinning(bool v) const { return SetBool(iface_, 33, v); }
  // There is no setter next to it: definitions are changed through the vector that this returns.
  zx::Result<foundation::collections::IVector> GetStorageProviderItemPropertyDefinitions() const;
  // Entry 35 reads the address; this wrapper offers no way to set it.
  zx::Result<foundation::Uri> GetRecycleBinUri() const;
};

// Every operation of the default interface, reached by querying for it anew.
class StorageProviderSyncRootInfo : public IUnknown {
 private:
  using I = iStorageProviderSyncRootInfo;
  // Runs one member of the interface class on a freshly queried interface. GetId, for example,
  // becomes a query for IStorageProviderSyncRootInfo, then I(declared).GetId(), which calls entry
  // 6. The return type is deduced, so values, objects and plain statuses all pass through the same
  // path.
  template <class Member, class... Args>
  auto Via(Member member, Args&&... args) const {
    // A failed query comes back in the member's own return type, so callers can't tell it from a
    // failed member call except by the error. The arguments are captured by reference and used
    // before this returns.
    return CallDeclared(iface_, IID_IStorageProviderSyncRootInfo,
                        [&](void* declared) { return (I(declared).*member)(std::forward<Args>(args)...); });
  }

 public:
  using IUnknown::IUnknown;
  // This and the following methods repeat the interface class one for one. A new member needs its
  // vtable entry there first, then a line here.
  zx::Result<std::string> GetId() const { return Via(&I::GetId); }
  zx::Status SetId(std::string_view v) const { return Via(&I::SetId, v); }
  zx::Result<streams::IBuffer> GetContext() const { return Via(&I::GetContext); }
  // Only the receiver is queried for its interface; the buffer goes on exactly as the caller holds
  // it.
  zx::Status SetContext(const streams::IBuffer& v) const { return Via(&I::SetContext, v); }
  zx::Result<IStorageFolder> GetPath() const { return Via(&I::GetPath); }
  zx::Status SetPath(const IStorageFolder& v) const { return Via(&I::SetPath, v); }
  zx::Result<std::string> GetDisplayNameResource() const { return Via(&I::GetDisplayNameResource); }
  zx::Status SetDisplayNameResource(std::string_view v) const { return Via(&I::SetDisplayNameResource, v); }
  zx::Result<std::string> GetIconResource() const { return Via(&I::GetIconResource); }
  zx::Status SetIconResource(std::string_view v) const { return Via(&I::SetIconResource, v); }
  // Each getter costs a query of its own, so reading five policies in a row makes five.
  zx::Result<StorageProviderHydrationPolicy> GetHydrationPolicy() const { return Via(&I::GetHydrationPolicy); }
  zx::Status SetHydrationPolicy(StorageProviderHydrationPolicy v) const { return Via(&I::SetHydrationPolicy, v); }
  zx::Result<StorageProviderHydrationPolicyModifier> GetHydrationPolicyModifier() const {
    return Via(&I::GetHydrationPolicyModifier);
  }
  zx::Status SetHydrationPolicyModifier(StorageProviderHydrationPolicyModifier v) const {
    return Via(&I::SetHydrationPolicyModifier, v);
  }
  zx::Result<StorageProviderPopulationPolicy> GetPopulationPolicy() const { return Via(&I::GetPopulationPolicy); }
  zx::Status SetPopulationPolicy(StorageProviderPopulationPolicy v) const { return Via(&I::SetPopulationPolicy, v); }
  zx::Result<StorageProviderInSyncPolicy> GetInSyncPolicy() const { return Via(&I::GetInSyncPolicy); }
  zx::Status SetInSyncPolicy(StorageProviderInSyncPolicy v) const { return Via(&I::SetInSyncPolicy, v); }
  zx::Result<StorageProviderHardlinkPolicy> GetHardlinkPolicy() const { return Via(&I::GetHardlinkPolicy); }
  zx::Status SetHardlinkPolicy(StorageProviderHardlinkPolicy v) const { return Via(&I::SetHardlinkPolicy, v); }
  zx::Result<bool> GetShowSiblingsAsGroup() const { return Via(&I::GetShowSiblingsAsGroup); }
  zx::Status SetShowSiblingsAsGroup(bool v) const { return Via(&I::SetShowSiblingsAsGroup, v); }
  zx::Result<std::string> GetVersion() const { return Via(&I::GetVersion); }
  zx::Status SetVersion(std::string_view v) const { return Via(&I::SetVersion, v); }
  zx::Result<StorageProviderProtectionMode> GetProtectionMode() const { return Via(&I::GetProtectionMode); }
  zx::Status SetProtectionMode(StorageProviderProtectionMode v) const { return Via(&I::SetProtectionMode, v); }
  zx::Result<bool> GetAllowPinning() const { return Via(&I::GetAllowPinning); }
  // A setter reports a failed query and a refused value alike, so the status has to be checked
  // after each one.
  zx::Status SetAllowPinning(bool v) const { return Via(&I::SetAllowPinning, v); }
  // The information's own vector: definitions appended to it are registered with it.
  zx::Result<foundation::collections::IVector> GetStorageProviderItemPropertyDefinitions() const {
    return Via(&I::GetStorageProviderItemPropertyDefinitions);
  }
  // Returns a wrapper whose own methods query again, so it can be used independently of this
  // object.
  zx::Result<foundation::Uri> GetRecycleBinUri() const { return Via(&I::GetRecycleBinUri); }

};

// One value of a custom column: the number links it to the definition with the same id, and the
// text and icon are what it shows.
class iStorageProviderItemProperty : public IInspectable {
 public:
  using IInspectable::IInspectable;
  // Here the setter comes before the getter, the reverse of the sync-root information. The winrt::
  // prefix is required: the members SetValue and GetValue below hide the helpers of the same name.
  zx::Status SetId(std::int32_t v) const { return winrt::SetValue(iface_, 6, v); }
  zx::Result<std::int32_t> GetId() const { return winrt::GetValue<std::int32_t>(iface_, 7); }
  // The value is text whatever it stands for, so a number has to be formatted by the caller.
  zx::Status SetValue(std::string_view v) const { return SetText(iface_, 8, v); }
  zx::Result<std::string> GetValue() const { return GetText(iface_, 9); }
  zx::Status SetIconResource(std::string_view v) const { return SetText(iface_, 10, v); }
  zx::Result<std::string> GetIconResource() const { return GetText(iface_, 11); }
};

// Holds any interface of an item property, such as the one activation returns, and queries for the
// declaring interface on each call.
class StorageProviderItemProperty : public IUnknown {
 private:
  using I = iStorageProviderItemProperty;
  // Same mechanism as in StorageProviderSyncRootInfo, with the item property's interface id; using
  // the other id would run these entries on the wrong vtable.
  template <class Member, class... Args>
  auto Via(Member member, Args&&... args) const {
    return CallDeclared(iface_, IID_IStorageProviderItemProperty,
                        [&](void* declared) { return (I(declared).*member)(std::forward<Args>(args)...); });
  }

 public:
  using IUnknown::IUnknown;
  zx::Status SetId(std::int32_t v) const { return Via(&I::SetId, v); }
  zx::Result<std::int32_t> GetId() const { return Via(&I::GetId); }
  zx::Status SetValue(std::string_view v) const { return Via(&I::SetValue, v); }
  zx::Result<std::string> GetValue() const { return Via(&I::GetValue); }
  zx::Status SetIconResource(std::string_view v) const { return Via(&I::SetIconResource, v); }
  zx::Result<std::string> GetIconResource() const { return Via(&I::GetIconResource); }

};

// Offers the two setters only. Entries 6 and 8, which lie before them, are left out, so the
// numbers are not consecutive.
class iStorageProviderItemPropertyDefinition : public IInspectable {
 public:
  using IInspectable::IInspectable;
  // No prefix is needed here, as this class has no member called SetValue that would hide the
  // helper.
  zx::Status SetId(std::int32_t v) const { return SetValue(iface_, 7, v); }
  zx::Status SetDisplayNameResource(std::string_view v) const { return SetText(iface_, 9, v); }
};

// With just two operations it spells out the query in each instead of using a Via template.
class StorageProviderItemPropertyDefinition : public IUnknown {
 public:
  using IUnknown::IUnknown;
  // Chooses the number that item properties later carry to refer to this definition.
  zx::Status SetId(std::int32_t v) const {
    return CallDeclared(iface_, IID_IStorageProviderItemPropertyDefinition,
                        [&](void* d) { return iStorageProviderItemPropertyDefinition(d).SetId(v); });
  }
  // The query is repeated even right after SetId, because no interface is kept between calls.
  zx::Status SetDisplayNameResource(std::string_view v) const {
    return CallDeclared(iface_, IID_IStorageProviderItemPropertyDefinition,
                        [&](void* d) { return iStorageProviderItemPropertyDefinition(d).SetDisplayNameResource(v); });
  }
};

// Returns an object without settings of ours; fill it in before registering it.
zx::Result<StorageProviderSyncRootInfo> NewStorageProviderSyncRootInfo();
// Set the id and the display name, then append the definition to the information's vector.
zx::Result<StorageProviderItemPropertyDefinition> NewStorageProviderItemPropertyDefinition();

// Takes the finished information object, with the path, id and policies already set on it.
zx::Status StorageProviderSyncRootManagerRegister(const StorageProviderSyncRootInfo& info);
// Expects the same id that was set with SetId at registration; a failure to convert it to a
// Windows string is returned before the manager is asked to remove anything.
zx::Status StorageProviderSyncRootManagerUnregister(std::string_view id);
// 0x80070490 (element not found) for an id under which nothing is registered.
zx::Result<StorageProviderSyncRootInfo> StorageProviderSyncRootManagerGetSyncRootInformationForId(std::string_view id);
// A view of StorageProviderSyncRootInfo elements.
zx::Result<foundation::collections::IVectorView> StorageProviderSyncRootManagerGetCurrentSyncRoots();

// Replaces the item's storage-provider properties with the iterable's; the caller keeps its
// reference to the iterable.
zx::Result<foundation::IAsyncAction> StorageProviderItemPropertiesSetAsync(const IStorageItem& item,
                                                                          const foundation::collections::IIterable& properties);

}  // namespace zx::skyfold::winrt::storage::provider
