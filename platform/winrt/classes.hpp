#pragma once

// The runtime classes this machine serves, as the activation table and the registry use them.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/winrt/ids.hpp"
#include "platform/winrt/object.hpp"
#include "platform/winrt/state.hpp"

namespace zx::platform::winrt {

// Windows.Storage.Streams.Buffer, as DetachBuffer and the registry hand them out.
class Buffer final : public Object {
 public:
  explicit Buffer(std::string bytes);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A file or folder of the file system, by its Windows path.
class StorageItem : public Object {
 public:
  StorageItem(std::string runtime_class, std::string path, bool folder);
  const std::string& path() const { return path_; }
  bool folder() const { return folder_; }

 private:
  std::string path_;
  bool folder_;
};

// A folder object for a path, whether or not it exists (as the registry hands out its roots).
StorageItem* NewStorageFolder(std::string path);

// The provider classes keep their plain members in a record under their lock.
class ItemPropertyDefinition final : public Object {
 public:
  ItemPropertyDefinition();
  std::mutex mu;
  PropertyDefinitionRecord record;
};

class ItemProperty final : public Object {
 public:
  ItemProperty();
  std::mutex mu;
  ItemPropertyRecord record;
};

// An IVector of one element type and its views.
class Vector final : public Object {
 public:
  Vector(const IID& vector_iid, const IID& view_iid, std::vector<void*> items);
  ~Vector() override;
  std::vector<void*> Items();  // with no reference added

 private:
  friend struct VectorEntries;
  IID view_iid_;
  std::mutex mu_;
  std::vector<void*> items_;  // each holds a reference
};

inline Vector* NewDefinitionsVector() {
  return new Vector(IID_IVector_StorageProviderItemPropertyDefinition,
                    IID_IVectorView_StorageProviderItemPropertyDefinition, {});
}

// A read-only view over items whose references it takes over.
Object* NewVectorView(const IID& view_iid, std::vector<void*> items);

class SyncRootInfo final : public Object {
 public:
  SyncRootInfo();
  ~SyncRootInfo() override;
  static SyncRootInfo* FromRecord(const SyncRootRecord& record);
  // What Register stores; E_INVALIDARG for information Windows would refuse.
  HRESULT ToRecord(SyncRootRecord& out);

  std::mutex mu;
  SyncRootRecord record;  // the plain members; Context, Path and the definitions are below
  void* context = nullptr;      // IBuffer
  void* path = nullptr;         // IStorageFolder
  void* recycle_bin = nullptr;  // IUriRuntimeClass
  Vector* definitions;
};

// Default constructors and the members of the statics interfaces.
Object* NewDataWriter();
Object* NewItemPropertyObject();
Object* NewItemPropertyDefinitionObject();
Object* NewSyncRootInfoObject();
std::vector<Slot> DataReaderStaticsMembers();
std::vector<Slot> StorageFileStaticsMembers();
std::vector<Slot> StorageFolderStaticsMembers();
std::vector<Slot> SyncRootManagerStaticsMembers();
std::vector<Slot> ItemPropertiesStaticsMembers();

}  // namespace zx::platform::winrt
