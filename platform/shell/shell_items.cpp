#include "platform/shell/shell_items.hpp"

#include "platform/win32/error.hpp"

namespace zx::platform::shell {
namespace {

// A path that is not there or that the item cannot give in the asked form.
constexpr HRESULT kNoPath = static_cast<HRESULT>(0x80070057);

class PathItem final : public com::UnknownOf<IShellItem, &IID_IShellItem> {
 public:
  explicit PathItem(std::optional<std::u16string> path) : path_(std::move(path)) {}

  HRESULT BindToHandler(void*, REFIID, REFIID, void** out) override {
    if (out != nullptr) *out = nullptr;
    return com::E_NOTIMPL;
  }
  HRESULT GetParent(IShellItem** parent) override {
    if (parent != nullptr) *parent = nullptr;
    return com::E_NOTIMPL;
  }
  HRESULT GetDisplayName(SIGDN form, LPWSTR* name) override {
    if (name == nullptr) return com::E_POINTER;
    *name = nullptr;
    if (!path_) return form == SIGDN_FILESYSPATH ? kNoPath : com::E_NOTIMPL;
    std::u16string text = *path_;
    if (form == SIGDN_NORMALDISPLAY) text = text.substr(text.find_last_of(u'\\') + 1);
    else if (form != SIGDN_FILESYSPATH) return com::E_NOTIMPL;
    return com::SHStrDupW(text.c_str(), name);
  }
  HRESULT GetAttributes(DWORD, DWORD* attributes) override {
    if (attributes != nullptr) *attributes = 0;
    return com::E_NOTIMPL;
  }
  HRESULT Compare(IShellItem*, DWORD, int* order) override {
    if (order != nullptr) *order = 0;
    return com::E_NOTIMPL;
  }

 private:
  std::optional<std::u16string> path_;
};

class ItemArray final : public com::UnknownOf<IShellItemArray, &IID_IShellItemArray> {
 public:
  explicit ItemArray(const std::vector<std::optional<std::u16string>>& paths) : paths_(paths) {}

  HRESULT BindToHandler(void*, REFIID, REFIID, void** out) override { return NotHere(out); }
  HRESULT GetPropertyStore(DWORD, REFIID, void** out) override { return NotHere(out); }
  HRESULT GetPropertyDescriptionList(const void*, REFIID, void** out) override { return NotHere(out); }
  HRESULT GetAttributes(DWORD, DWORD, DWORD* attributes) override {
    if (attributes != nullptr) *attributes = 0;
    return com::E_NOTIMPL;
  }
  HRESULT GetCount(DWORD* count) override {
    if (count == nullptr) return com::E_POINTER;
    *count = static_cast<DWORD>(paths_.size());
    return win32::S_OK;
  }
  HRESULT GetItemAt(DWORD index, IShellItem** item) override {
    if (item == nullptr) return com::E_POINTER;
    *item = nullptr;
    if (index >= paths_.size()) return win32::E_INVALIDARG;
    *item = new PathItem(paths_[index]);
    return win32::S_OK;
  }
  HRESULT EnumItems(void** out) override { return NotHere(out); }

 private:
  static HRESULT NotHere(void** out) {
    if (out != nullptr) *out = nullptr;
    return com::E_NOTIMPL;
  }

  std::vector<std::optional<std::u16string>> paths_;
};

}  // namespace

IShellItemArray* ShellItemArrayOf(const std::vector<std::optional<std::u16string>>& paths) { return new ItemArray(paths); }

}  // namespace zx::platform::shell
