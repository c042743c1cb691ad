// Windows.Storage: the file and folder objects of paths on this machine's file system.

#include "platform/fs/fs.hpp"
#include "platform/win32/error.hpp"
#include "platform/winrt/async.hpp"
#include "platform/winrt/classes.hpp"
#include "platform/winrt/hstring.hpp"

namespace zx::platform::winrt {
namespace {

// 100-nanosecond ticks from 1601 to 1970, as Windows.Foundation.DateTime counts.
constexpr std::int64_t kTicksTo1970 = 116444736000000000;
// The directory bit of the Windows file attributes; plain files report 0.
constexpr UINT32 kAttributeDirectory = 0x10;

// Fills a run of slots so that the members after it, or the length of the table, match the Windows
// interface.
std::vector<Slot> Unmodelled(std::size_t n) { return std::vector<Slot>(n, NotModelled()); }

HRESULT ItemName(void* iface, HSTRING* value) {
  if (value == nullptr) return com::E_POINTER;
  return MakeString(std::string_view(fs::Base(Self<StorageItem>(iface).path())), value);
}

HRESULT ItemPath(void* iface, HSTRING* value) {
  if (value == nullptr) return com::E_POINTER;
  return MakeString(std::string_view(Self<StorageItem>(iface).path()), value);
}

HRESULT ItemAttributes(void* iface, UINT32* value) {
  if (value == nullptr) return com::E_POINTER;
  *value = Self<StorageItem>(iface).folder() ? kAttributeDirectory : 0;
  return win32::S_OK;
}

HRESULT ItemDateCreated(void* iface, std::int64_t* value) {
  if (value == nullptr) return com::E_POINTER;
  // The value is derived from the modification time: nanoseconds divided by 100 give ticks, then
  // the epoch is shifted. An mtime of 1 second gives 10000000 + 116444736000000000 =
  // 116444736010000000. When the item cannot be examined, the answer is still S_OK, with 0.
  auto info = fs::Stat(Self<StorageItem>(iface).path());
  *value = info ? info->mtime_ns / 100 + kTicksTo1970 : 0;
  return win32::S_OK;
}

HRESULT ItemIsOfType(void* iface, INT32 type, boolean* value) {
  if (value == nullptr) return com::E_POINTER;
  // These are the Windows StorageItemTypes values. The comparison is exact, so 0 or the
  // combination 3 answers false for files and folders alike.
  constexpr INT32 kFile = 1, kFolder = 2;
  *value = Self<StorageItem>(iface).folder() ? type == kFolder : type == kFile;
  return win32::S_OK;
}

// Five placeholders take slots 6 to 10, the rename, delete and basic-properties members, so that
// ItemName lands in slot 11 where callers look for the name.
std::vector<Slot> StorageItemMembers() {
  auto members = Unmodelled(5);
  for (Slot s : {SlotOf(&ItemName), SlotOf(&ItemPath), SlotOf(&ItemAttributes), SlotOf(&ItemDateCreated),
                 SlotOf(&ItemIsOfType)}) {
    members.push_back(s);
  }
  return members;
}

// The file's own interface is all placeholders; name, path, attributes and type are answered
// through IStorageItem. A caller therefore has to query for that interface first.
class StorageFile final : public StorageItem {
 public:
  explicit StorageFile(std::string path) : StorageItem("Windows.Storage.StorageFile", std::move(path), false) {
    Implement({IID_IStorageFile}, Unmodelled(12));
    Implement({IID_IStorageItem}, StorageItemMembers());
  }
};

class StorageFolder final : public StorageItem {
 public:
  // The true passed here is what ItemAttributes, ItemIsOfType and SyncRootInfo::ToRecord later
  // rely on to tell a folder from a file.
  explicit StorageFolder(std::string path) : StorageItem("Windows.Storage.StorageFolder", std::move(path), true) {
    Implement({IID_IStorageFolder}, Unmodelled(10));
    Implement({IID_IStorageItem}, StorageItemMembers());
  }
};

// The item at a path when it is of the kind asked for, else the error Windows gives.
AsyncOutcome ItemAt(const std::string& path, bool folder) {
  auto info = fs::Stat(path);
  if (!info) {
    // A file-system error with a Windows counterpart is passed on as that code; the rest become
    // E_FAIL.
    auto code = fs::SystemCode(info.error());
    return {code ? win32::HRESULT_FROM_WIN32(*code) : win32::E_FAIL, nullptr};
  }
  // The two mismatches differ: a file where a folder was asked for gives ERROR_DIRECTORY, a folder
  // where a file was asked for gives E_INVALIDARG.
  if (info->is_dir != folder) {
    return {folder ? win32::HRESULT_FROM_WIN32(win32::ERROR_DIRECTORY) : win32::E_INVALIDARG, nullptr};
  }
  if (folder) return {win32::S_OK, new StorageFolder(path)};
  return {win32::S_OK, new StorageFile(path)};
}

HRESULT FromPathAsync(HSTRING path, void** operation, bool folder) {
  if (operation == nullptr) return com::E_POINTER;
  *operation = nullptr;
  // An unreadable or empty path fails at once and leaves the operation null. A missing item or one
  // of the wrong kind is found by ItemAt and reported through the operation instead.
  auto text = TextOf(path);
  if (!text || text->empty()) return win32::E_INVALIDARG;
  // The lambda keeps its own copy of the text, since it may run after this call has returned and
  // the caller has freed its string.
  return StartAsync(folder ? kFolderOperation : kFileOperation, [p = *text, folder] { return ItemAt(p, folder); },
                    operation);
}

HRESULT GetFileFromPathAsync(void*, HSTRING path, void** operation) { return FromPathAsync(path, operation, false); }
HRESULT GetFolderFromPathAsync(void*, HSTRING path, void** operation) { return FromPathAsync(path, operation, true); }

}  // namespace

StorageItem::StorageItem(std::string runtime_class, std::string path, bool folder)
    : Object(std::move(runtime_class)), path_(std::move(path)), folder_(folder) {}

// Unlike ItemAt, this does not look at the file system, so a stored sync root can be rebuilt even
// if its folder is gone.
StorageItem* NewStorageFolder(std::string path) { return new StorageFolder(std::move(path)); }

// Each statics interface has a single member here, which becomes slot 6.
std::vector<Slot> StorageFileStaticsMembers() { return {SlotOf(&GetFileFromPathAsync)}; }
std::vector<Slot> StorageFolderStaticsMembers() { return {SlotOf(&GetFolderFromPathAsync)}; }

}  // namespace zx::platform::winrt
