// Sync-root registration and the sync-root information of a path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/cfapi/cfapi.h"
#include "platform/cfapi/item.hpp"
#include "platform/cfapi/registry.hpp"
#include "platform/fs/errors.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::cfapi {
namespace {

using win32::CloudItem;
using win32::S_OK;


// Applies the root flags to the root folder's own state; Windows keeps the root as a
// placeholder with the sync-root mark.
Status MarkRoot(const std::string& native, const std::string& file_identity, CF_REGISTER_FLAGS flags, bool update) {
  int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fs::ErrnoToSystemError(errno, "open", native));
  // Closes the folder on every return below, the failing ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto existing = win32::ReadCloudItem(fd);
  if (!existing) return fail(existing.error());
  // Only an update of a registered root keeps the stored state; otherwise the item starts blank. A
  // successful read can still hold no item, hence the second test.
  CloudItem item = update && *existing ? **existing : CloudItem{};
  item.sync_root = true;
  item.identity = file_identity;
  // On an update an absent flag leaves the stored value alone, while a first registration sets
  // both values either way. Registering without flags thus gives on_demand_population true and
  // in_sync false.
  if (!update || (flags & CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT)) {
    item.on_demand_population = (flags & CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT) == 0;
  }
  if (!update || (flags & CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT)) {
    item.in_sync = (flags & CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT) != 0;
  }
  return win32::WriteCloudItem(fd, item);
}

// Succeeds when the folder cannot be opened, so that CfUnregisterSyncRoot can still drop its
// entry.
Status UnmarkRoot(const std::string& native) {
  int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};  // the folder is gone, and its state with it
  auto s = win32::RemoveCloudItem(fd);
  ::close(fd);
  return s;
}

// None for a null pointer or for more than max_units UTF-16 units; exactly max_units passes. A
// character outside the basic plane counts as two units.
std::optional<std::string> Text(LPCWSTR wide, std::size_t max_units) {
  if (wide == nullptr) return std::nullopt;
  std::u16string_view units(wide);
  if (units.size() > max_units) return std::nullopt;
  return win32::FromWide(units);
}

// Copies no terminator, so `out` must arrive zeroed, as it does from `head{}`. Text that cannot be
// converted leaves the name empty.
void PutName(WCHAR* out, const std::string& text) {
  auto wide = win32::ToWide(text).value_or(u"");
  std::memcpy(out, wide.data(), std::min<std::size_t>(wide.size(), CF_MAX_PROVIDER_NAME_LENGTH) * sizeof(WCHAR));
}

}  // namespace

// Checks all arguments and the folder before taking the registry lock, then marks the folder and
// stores the record within one ChangeSyncRoots call.
HRESULT CfRegisterSyncRoot(LPCWSTR SyncRootPath, const CF_SYNC_REGISTRATION* Registration,
                           const CF_SYNC_POLICIES* Policies, CF_REGISTER_FLAGS RegisterFlags) {
  // A larger StructSize passes; a smaller one is refused because the fields read below could lie
  // past its end.
  if (Registration == nullptr || Policies == nullptr || Registration->StructSize < sizeof(CF_SYNC_REGISTRATION) ||
      Policies->StructSize < sizeof(CF_SYNC_POLICIES)) {
    return win32::E_INVALIDARG;
  }
  auto native = NativeOf(SyncRootPath);
  if (!native) return HrOf(native.error());
  auto name = Text(Registration->ProviderName, CF_MAX_PROVIDER_NAME_LENGTH);
  auto version = Text(Registration->ProviderVersion, CF_MAX_PROVIDER_VERSION_LENGTH);
  if (!name || !version || Registration->SyncRootIdentityLength > CF_MAX_SYNC_ROOT_IDENTITY_LENGTH ||
      Registration->FileIdentityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH ||
      (Registration->SyncRootIdentityLength > 0 && Registration->SyncRootIdentity == nullptr) ||
      (Registration->FileIdentityLength > 0 && Registration->FileIdentity == nullptr)) {
    return win32::E_INVALIDARG;
  }
  struct stat st {};
  if (::stat(native->c_str(), &st) != 0) return HrOf(fs::ErrnoToSystemError(errno, "stat", *native));
  if (!S_ISDIR(st.st_mode)) return Hr(fs::kErrorDirectory);

  SyncRootRecord record;
  record.path = *win32::FromWide(SyncRootPath);
  record.native = *native;
  record.provider_name = *name;
  record.provider_version = *version;
  record.identity.assign(static_cast<const char*>(Registration->SyncRootIdentity), Registration->SyncRootIdentityLength);
  record.file_identity.assign(static_cast<const char*>(Registration->FileIdentity), Registration->FileIdentityLength);
  // The inode number serves as the file id; CfGetSyncRootInfoByPath later reports this stored
  // value without examining the root folder again.
  record.root_file_id = static_cast<std::int64_t>(st.st_ino);
  record.hydration_primary = Policies->Hydration.Primary;
  record.hydration_modifier = Policies->Hydration.Modifier;
  record.population_primary = Policies->Population.Primary;
  record.population_modifier = Policies->Population.Modifier;
  record.in_sync_policy = Policies->InSync;
  record.hard_link_policy = Policies->HardLink;
  record.placeholder_management_policy = Policies->PlaceholderManagement;

  bool update = (RegisterFlags & CF_REGISTER_FLAG_UPDATE) != 0;
  // ChangeSyncRoots passes back only a Status, so the lambda leaves its exact code here.
  HRESULT hr = S_OK;
  auto changed = ChangeSyncRoots([&](std::vector<SyncRootRecord>& roots) -> Status {
    // Compares the Linux folder and not the path as given, so two spellings that lead to the same
    // folder are one registration.
    auto same = std::find_if(roots.begin(), roots.end(), [&](const SyncRootRecord& r) { return r.native == record.native; });
    if (same != roots.end() && !update) {
      hr = Hr(fs::kErrorAlreadyExists);
      return fail("registered");
    }
    // Marking comes before storing: if it fails, the returned error keeps the registry file as it
    // was. The update flag on a folder not yet registered is treated as a first registration.
    if (auto s = MarkRoot(record.native, record.file_identity, RegisterFlags, update && same != roots.end()); !s) {
      hr = HrOf(s.error());
      return s;
    }
    if (same != roots.end()) {
      *same = record;
    } else {
      roots.push_back(record);
    }
    return {};
  });
  // If hr is still S_OK after a failure, the lambda did not cause it: the lock, the read or the
  // write of the registry did.
  if (!changed && hr == S_OK) hr = HrOf(changed.error());
  return hr;
}

// Makes no stat of its own, so a registration can be removed after its folder is gone.
HRESULT CfUnregisterSyncRoot(LPCWSTR SyncRootPath) {
  auto native = NativeOf(SyncRootPath);
  if (!native) return HrOf(native.error());
  HRESULT hr = S_OK;
  auto changed = ChangeSyncRoots([&](std::vector<SyncRootRecord>& roots) -> Status {
    auto it = std::find_if(roots.begin(), roots.end(), [&](const SyncRootRecord& r) { return r.native == *native; });
    if (it == roots.end()) {
      hr = kNotUnderSyncRoot;
      return fail("not registered");
    }
    // This changes only the list in memory. If UnmarkRoot then fails, the list is not written and
    // the registration stands.
    roots.erase(it);
    return UnmarkRoot(*native);
  });
  if (!changed && hr == S_OK) hr = HrOf(changed.error());
  return hr;
}

// The path may be any existing file or folder in a root. The whole answer is built in `record`
// first and then cut to the caller's buffer.
HRESULT CfGetSyncRootInfoByPath(LPCWSTR FilePath, CF_SYNC_ROOT_INFO_CLASS InfoClass, PVOID InfoBuffer,
                                DWORD InfoBufferLength, DWORD* ReturnedLength) {
  if (InfoBuffer == nullptr && InfoBufferLength > 0) return win32::E_INVALIDARG;
  auto native = NativeOf(FilePath);
  if (!native) return HrOf(native.error());
  struct stat st {};
  if (::stat(native->c_str(), &st) != 0) return HrOf(fs::ErrnoToSystemError(errno, "stat", *native));
  auto roots = LoadSyncRoots();
  if (!roots) return HrOf(roots.error());
  auto root = RootOf(*roots, *native);
  if (!root) return kNotUnderSyncRoot;

  std::string record;
  if (InfoClass == CF_SYNC_ROOT_INFO_BASIC) {
    CF_SYNC_ROOT_BASIC_INFO basic{};
    basic.SyncRootFileId.QuadPart = root->root_file_id;
    record.assign(reinterpret_cast<const char*>(&basic), sizeof basic);
  } else if (InfoClass == CF_SYNC_ROOT_INFO_STANDARD) {
    CF_SYNC_ROOT_STANDARD_INFO head{};
    head.SyncRootFileId.QuadPart = root->root_file_id;
    head.HydrationPolicy = {root->hydration_primary, root->hydration_modifier};
    head.PopulationPolicy = {root->population_primary, root->population_modifier};
    head.InSyncPolicy = root->in_sync_policy;
    head.HardLinkPolicy = root->hard_link_policy;
    head.ProviderStatus = root->provider_status;
    PutName(head.ProviderName, root->provider_name);
    PutName(head.ProviderVersion, root->provider_version);
    head.SyncRootIdentityLength = static_cast<DWORD>(root->identity.size());
    // Takes the fixed head length and not sizeof head, so that the identity begins exactly where
    // the head ends.
    record.assign(reinterpret_cast<const char*>(&head), kSyncRootStandardInfoHead);
    record += root->identity;
  } else {
    return win32::E_INVALIDARG;
  }
  // A short buffer gets the leading bytes and ERROR_MORE_DATA, and ReturnedLength tells the bytes
  // written, not the bytes needed. With a 10-byte identity and room for the head plus 2, the
  // caller gets the head and 2 identity bytes.
  DWORD given = static_cast<DWORD>(std::min<std::size_t>(record.size(), InfoBufferLength));
  // A null buffer of length zero is accepted above, so memcpy is skipped when there is nothing to
  // copy.
  if (given > 0) std::memcpy(InfoBuffer, record.data(), given);
  if (ReturnedLength != nullptr) *ReturnedLength = given;
  return given < record.size() ? Hr(fs::kErrorMoreData) : S_OK;
}

}  // namespace zx::platform::cfapi
