#include "platform/winrt/hstring.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/win32/heap.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::winrt {
namespace {

struct StringRecord {
  UINT32 length;
  WCHAR text[1];  // length units, then a NUL
};

struct LiveStringSet {
  std::mutex mu;
  std::unordered_set<HSTRING> strings;
};

LiveStringSet& Strings() {
  static auto* live = new LiveStringSet;
  return *live;
}

StringRecord* RecordOf(HSTRING s) { return reinterpret_cast<StringRecord*>(s); }

}  // namespace

HRESULT WindowsCreateString(PCNZWCH sourceString, UINT32 length, HSTRING* string) {
  if (string == nullptr) return win32::E_INVALIDARG;
  *string = nullptr;
  if (length == 0) return win32::S_OK;
  if (sourceString == nullptr) return com::E_POINTER;
  std::size_t size = offsetof(StringRecord, text) + (std::size_t{length} + 1) * sizeof(WCHAR);
  auto* record = static_cast<StringRecord*>(win32::HeapAlloc(win32::GetProcessHeap(), win32::HEAP_ZERO_MEMORY, size));
  if (record == nullptr) return win32::E_OUTOFMEMORY;
  record->length = length;
  std::memcpy(record->text, sourceString, std::size_t{length} * sizeof(WCHAR));
  auto handle = reinterpret_cast<HSTRING>(record);
  auto& live = Strings();
  std::lock_guard lock(live.mu);
  live.strings.insert(handle);
  *string = handle;
  return win32::S_OK;
}

HRESULT WindowsDeleteString(HSTRING string) {
  if (string == nullptr) return win32::S_OK;
  {
    auto& live = Strings();
    std::lock_guard lock(live.mu);
    // A string deleted twice, or never made here, is refused rather than freed again.
    if (live.strings.erase(string) == 0) return win32::E_INVALIDARG;
  }
  win32::HeapFree(win32::GetProcessHeap(), 0, RecordOf(string));
  return win32::S_OK;
}

PCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT32* length) {
  if (string == nullptr) {
    if (length != nullptr) *length = 0;
    return u"";
  }
  if (length != nullptr) *length = RecordOf(string)->length;
  return RecordOf(string)->text;
}

HRESULT MakeString(std::u16string_view text, HSTRING* out) {
  return WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), out);
}

HRESULT MakeString(std::string_view utf8, HSTRING* out) {
  auto wide = win32::ToWide(utf8);
  if (!wide) return win32::E_INVALIDARG;
  return MakeString(std::u16string_view(*wide), out);
}

std::u16string WideOf(HSTRING string) {
  UINT32 n = 0;
  PCWSTR p = WindowsGetStringRawBuffer(string, &n);
  return std::u16string(p, n);
}

std::optional<std::string> TextOf(HSTRING string) { return win32::FromWide(std::u16string_view(WideOf(string))); }

namespace testing {
long LiveStrings() {
  auto& live = Strings();
  std::lock_guard lock(live.mu);
  return static_cast<long>(live.strings.size());
}
}  // namespace testing

}  // namespace zx::platform::winrt
