// Windows.Storage.Provider: sync-root information, item properties and item property
// definitions, whose plain members are kept in their records.

#include "platform/winrt/classes.hpp"
#include "platform/winrt/hstring.hpp"

namespace zx::platform::winrt {

// The getters and setters of plain members, one template per kind of value.
struct Members {
  // Obj needs a mu and a record, and Member picks the field of that record. The string handed out
  // is made while mu is held, so a PutText on another thread cannot change the text halfway
  // through the copy.
  template <class Obj, auto Member>
  static HRESULT GetText(void* iface, HSTRING* value) {
    if (value == nullptr) return com::E_POINTER;
    auto& self = Self<Obj>(iface);
    std::lock_guard lock(self.mu);
    return MakeString(std::string_view(self.record.*Member), value);
  }

  template <class Obj, auto Member>
  static HRESULT PutText(void* iface, HSTRING value) {
    // The text is converted before the lock is taken and before the record is touched, so a string
    // that TextOf refuses leaves the old value in place.
    auto text = TextOf(value);
    if (!text) return win32::E_INVALIDARG;
    auto& self = Self<Obj>(iface);
    std::lock_guard lock(self.mu);
    self.record.*Member = std::move(*text);
    return win32::S_OK;
  }

  // T is the value type of the interface entry and is spelled out where the table is built: SlotOf
  // erases the signature, so the compiler cannot check there that it fits what callers expect.
  template <class Obj, auto Member, class T>
  static HRESULT Get(void* iface, T* value) {
    if (value == nullptr) return com::E_POINTER;
    auto& self = Self<Obj>(iface);
    std::lock_guard lock(self.mu);
    *value = static_cast<T>(self.record.*Member);
    return win32::S_OK;
  }

  template <class Obj, auto Member, class T>
  static HRESULT Put(void* iface, T value) {
    auto& self = Self<Obj>(iface);
    std::lock_guard lock(self.mu);
    self.record.*Member = value;
    return win32::S_OK;
  }

  // Separate from Get because the interface carries a boolean as a number while the record holds a
  // bool; the caller sees exactly 0 or 1.
  template <class Obj, auto Member>
  static HRESULT GetFlag(void* iface, boolean* value) {
    if (value == nullptr) return com::E_POINTER;
    auto& self = Self<Obj>(iface);
    std::lock_guard lock(self.mu);
    *value = (self.record.*Member) ? 1 : 0;
    return win32::S_OK;
  }

  template <class Obj, auto Member>
  static HRESULT PutFlag(void* iface, boolean value) {
    auto& self = Self<Obj>(iface);
    std::lock_guard lock(self.mu);
    // Non-zero input counts as true, so a caller that puts 2 reads back 1.
    self.record.*Member = value != 0;
    return win32::S_OK;
  }

  // An object member: the reference kept is the one handed in.
  template <auto Member>
  static HRESULT GetObject(void* iface, void** value) {
    if (value == nullptr) return com::E_POINTER;
    auto& self = Self<SyncRootInfo>(iface);
    // The reference is added under the lock. Otherwise a PutObject on another thread could drop
    // the last reference between reading the member and retaining it.
    std::lock_guard lock(self.mu);
    *value = Retain(self.*Member);
    return win32::S_OK;
  }

  template <auto Member>
  static HRESULT PutObject(void* iface, void* value) {
    auto& self = Self<SyncRootInfo>(iface);
    void* old = nullptr;
    {
      std::lock_guard lock(self.mu);
      // The new value is retained before the old one is dropped, so putting the object that is
      // already held does not destroy it on the way.
      old = std::exchange(self.*Member, Retain(value));
    }
    // Dropped after mu is released, because this may be the last reference and the object's
    // destructor then runs inside this call.
    Drop(old);
    return win32::S_OK;
  }

  // Hands out the live vector and not a snapshot: a definition appended through it belongs to this
  // object and is picked up by the next ToRecord. The interface has no setter for it; callers
  // change the contents instead.
  static HRESULT GetDefinitions(void* iface, void** value) {
    if (value == nullptr) return com::E_POINTER;
    *value = Self<SyncRootInfo>(iface).definitions->Query(IID_IVector_StorageProviderItemPropertyDefinition);
    return win32::S_OK;
  }
};

ItemPropertyDefinition::ItemPropertyDefinition() : Object("Windows.Storage.Provider.StorageProviderItemPropertyDefinition") {
  using D = ItemPropertyDefinition;
  using R = PropertyDefinitionRecord;
  // Members begin at slot 6, so the getter of Id is slot 6, its setter slot 7, and the text pair
  // slots 8 and 9.
  Implement({IID_IStorageProviderItemPropertyDefinition},
            {SlotOf(&Members::Get<D, &R::Id, INT32>), SlotOf(&Members::Put<D, &R::Id, INT32>),
             SlotOf(&Members::GetText<D, &R::DisplayNameResource>), SlotOf(&Members::PutText<D, &R::DisplayNameResource>)});
}

ItemProperty::ItemProperty() : Object("Windows.Storage.Provider.StorageProviderItemProperty") {
  using P = ItemProperty;
  using R = ItemPropertyRecord;
  // Here the setter comes before the getter, the reverse of the definition above: slot 6 puts Id
  // and slot 7 gets it. Swapping a pair would still compile, since SlotOf hides the types, but
  // callers would reach the wrong function.
  Implement({IID_IStorageProviderItemProperty},
            {SlotOf(&Members::Put<P, &R::Id, INT32>), SlotOf(&Members::Get<P, &R::Id, INT32>),
             SlotOf(&Members::PutText<P, &R::Value>), SlotOf(&Members::GetText<P, &R::Value>),
             SlotOf(&Members::PutText<P, &R::IconResource>), SlotOf(&Members::GetText<P, &R::IconResource>)});
}

// The definitions vector exists from the initializer list on, so GetDefinitions, ToRecord and the
// destructor use it without a null check.
SyncRootInfo::SyncRootInfo()
    : Object("Windows.Storage.Provider.StorageProviderSyncRootInfo"), definitions(NewDefinitionsVector()) {
  using S = SyncRootInfo;
  using R = SyncRootRecord;
  // The position in this list is the contract with callers. Getter and setter alternate from slot
  // 6 to slot 33; GetDefinitions has no setter and takes slot 34 alone, which puts the recycle-bin
  // pair at 35 and 36.
  Implement({IID_IStorageProviderSyncRootInfo},
            {SlotOf(&Members::GetText<S, &R::Id>),
             SlotOf(&Members::PutText<S, &R::Id>),
             SlotOf(&Members::GetObject<&S::context>),
             SlotOf(&Members::PutObject<&S::context>),
             SlotOf(&Members::GetObject<&S::path>),
             SlotOf(&Members::PutObject<&S::path>),
             SlotOf(&Members::GetText<S, &R::DisplayNameResource>),
             SlotOf(&Members::PutText<S, &R::DisplayNameResource>),
             SlotOf(&Members::GetText<S, &R::IconResource>),
             SlotOf(&Members::PutText<S, &R::IconResource>),
             SlotOf(&Members::Get<S, &R::HydrationPolicy, INT32>),
             SlotOf(&Members::Put<S, &R::HydrationPolicy, INT32>),
             SlotOf(&Members::Get<S, &R::HydrationPolicyModifier, UINT32>),
             SlotOf(&Members::Put<S, &R::HydrationPolicyModifier, UINT32>),
             SlotOf(&Members::Get<S, &R::PopulationPolicy, INT32>),
             SlotOf(&Members::Put<S, &R::PopulationPolicy, INT32>),
             SlotOf(&Members::Get<S, &R::InSyncPolicy, UINT32>),
             SlotOf(&Members::Put<S, &R::InSyncPolicy, UINT32>),
             SlotOf(&Members::Get<S, &R::HardlinkPolicy, UINT32>),
             SlotOf(&Members::Put<S, &R::HardlinkPolicy, UINT32>),
             SlotOf(&Members::GetFlag<S, &R::ShowSiblingsAsGroup>),
             SlotOf(&Members::PutFlag<S, &R::ShowSiblingsAsGroup>),
             SlotOf(&Members::GetText<S, &R::Version>),
             SlotOf(&Members::PutText<S, &R::Version>),
             SlotOf(&Members::Get<S, &R::ProtectionMode, INT32>),
             SlotOf(&Members::Put<S, &R::ProtectionMode, INT32>),
             SlotOf(&Members::GetFlag<S, &R::AllowPinning>),
             SlotOf(&Members::PutFlag<S, &R::AllowPinning>),
             SlotOf(&Members::GetDefinitions),
             SlotOf(&Members::GetObject<&S::recycle_bin>),
             SlotOf(&Members::PutObject<&S::recycle_bin>)});
}

// The three interface addresses may still be null, which Drop ignores. definitions is held as an
// object pointer, so its reference is released directly.
SyncRootInfo::~SyncRootInfo() {
  Drop(context);
  Drop(path);
  Drop(recycle_bin);
  definitions->Release();
}

// Builds a live object from a stored record. The caller owns the creation reference of the result.
SyncRootInfo* SyncRootInfo::FromRecord(const SyncRootRecord& stored) {
  auto* info = new SyncRootInfo;
  info->record = stored;
  auto* buffer = new Buffer(stored.Context);
  // A new object starts with one reference and Query adds a second; the Release below gives up the
  // first, so context ends up holding exactly one. The folder and the definitions follow the same
  // pattern.
  info->context = buffer->Query(IID_IBuffer);
  buffer->Release();
  auto* folder = NewStorageFolder(stored.Path);
  info->path = folder->Query(IID_IStorageFolder);
  folder->Release();
  std::vector<void*> definitions;
  for (const auto& d : stored.StorageProviderItemPropertyDefinitions) {
    auto* definition = new ItemPropertyDefinition;
    definition->record = d;
    // The reference added by Query passes to the vector made below, which does not retain its
    // initial items again but drops them when it is destroyed.
    definitions.push_back(definition->Query(IID_IStorageProviderItemPropertyDefinition));
    definition->Release();
  }
  // The vector made by the constructor is given up before the pointer is overwritten, or it would
  // leak.
  info->definitions->Release();
  info->definitions = new Vector(IID_IVector_StorageProviderItemPropertyDefinition,
                                 IID_IVectorView_StorageProviderItemPropertyDefinition, std::move(definitions));
  return info;
}

// Turns the object back into a record. out is written from the start, so after a failure it holds
// a partial copy and must not be stored.
HRESULT SyncRootInfo::ToRecord(SyncRootRecord& out) {
  std::lock_guard lock(mu);
  // Takes the plain members in one go; the fields whose truth lies in the held objects are
  // overwritten below.
  out = record;
  auto* folder = ObjectOf<StorageItem>(path);
  // A root needs an id and a folder object of this runtime. A null path, a StorageFile or another
  // implementation's folder ends here, because the path could not be read from it.
  if (record.Id.empty() || folder == nullptr || !folder->folder()) return win32::E_INVALIDARG;
  out.Path = folder->path();
  out.Context.clear();
  // The context is optional: without one the record gets an empty context, while a buffer that is
  // not this runtime's Buffer is refused.
  if (context != nullptr) {
    auto* buffer = ObjectOf<Buffer>(context);
    if (buffer == nullptr) return win32::E_INVALIDARG;
    out.Context = buffer->bytes();
  }
  // A recycle-bin address of another implementation cannot be read back here; only its
  // presence is kept.
  out.RecycleBinUri = recycle_bin != nullptr ? std::optional<std::string>("") : std::nullopt;
  out.StorageProviderItemPropertyDefinitions.clear();
  for (void* item : definitions->Items()) {
    auto* definition = ObjectOf<ItemPropertyDefinition>(item);
    if (definition == nullptr) return win32::E_INVALIDARG;
    // Definitions stay reachable to callers, whose setters may run meanwhile, so the definition's
    // own lock is taken too. The order is this object's mu first, then the definition's.
    std::lock_guard definition_lock(definition->mu);
    out.StorageProviderItemPropertyDefinitions.push_back(definition->record);
  }
  return win32::S_OK;
}

// These three return a fresh object with its creation reference, which the caller must release or
// pass to HandOut.
Object* NewItemPropertyObject() { return new ItemProperty; }
Object* NewItemPropertyDefinitionObject() { return new ItemPropertyDefinition; }
Object* NewSyncRootInfoObject() { return new SyncRootInfo; }

}  // namespace zx::platform::winrt
