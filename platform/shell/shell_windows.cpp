#include "platform/shell/shell_windows.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/create_instance.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"
#include "platform/winmsg/desktop.hpp"

extern "C" const int zx_shell_shell_windows = 0;

namespace zx::platform::shell {
namespace {

namespace desktop = winmsg::desktop;
using testing::ShellWindowsCall;

struct Fault {
  HRESULT hr = win32::S_OK;
  int times = 0;
};

struct Faults {
  std::mutex mu;
  std::array<Fault, 6> calls;
};

Faults& TheFaults() {
  static auto* faults = new Faults;
  return *faults;
}

std::atomic<long> created{0};
std::atomic<long> live{0};

HRESULT Injected(ShellWindowsCall call) {
  auto& f = TheFaults();
  std::lock_guard guard(f.mu);
  Fault& fault = f.calls[static_cast<std::size_t>(call)];
  if (fault.hr == win32::S_OK || fault.times == 0) return win32::S_OK;
  if (fault.times > 0) --fault.times;
  return fault.hr;
}

// Top-level windows are the collection's entries, in the order they opened.
std::vector<desktop::Window> ShellWindowList() {
  std::vector<desktop::Window> shown;
  auto windows = desktop::List();
  if (!windows) return shown;
  for (auto& w : *windows) {
    if (w.parent == 0) shown.push_back(std::move(w));
  }
  return shown;
}

HRESULT ToBstr(const std::string& text, BSTR* out) {
  if (out == nullptr) return com::E_POINTER;
  auto wide = win32::ToWide(text).value_or(u"");
  *out = com::SysAllocStringLen(wide.data(), static_cast<win32::ULONG>(wide.size()));
  return *out == nullptr ? win32::E_OUTOFMEMORY : win32::S_OK;
}

// The automation object of one window: reads the desktop anew on each call, so a window that
// closed meanwhile answers E_FAIL.
class Browser final : public com::UnknownOf<IWebBrowser2, &IID_IWebBrowser2> {
 public:
  explicit Browser(std::uint64_t hwnd) : hwnd_(hwnd) {}

  HRESULT QueryInterface(com::REFIID riid, void** out) override {
    if (out == nullptr) return com::E_POINTER;
    *out = nullptr;
    if (com::SameId(*riid, IID_IWebBrowser2)) {
      if (HRESULT hr = Injected(ShellWindowsCall::QueryWebBrowser); hr != win32::S_OK) return hr;
    } else if (!com::SameId(*riid, com::IID_IUnknown) && !com::SameId(*riid, IID_IDispatch)) {
      return com::E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IWebBrowser2*>(this);
    return win32::S_OK;
  }
  HRESULT get_FullName(BSTR* out) override {
    if (HRESULT hr = Injected(ShellWindowsCall::FullName); hr != win32::S_OK) return hr;
    auto w = desktop::Find(hwnd_);
    return w ? ToBstr(w->image, out) : win32::E_FAIL;
  }
  HRESULT get_HWND(SHANDLE_PTR* out) override {
    if (out == nullptr) return com::E_POINTER;
    if (HRESULT hr = Injected(ShellWindowsCall::Hwnd); hr != win32::S_OK) return hr;
    if (!desktop::Find(hwnd_)) return win32::E_FAIL;
    *out = static_cast<SHANDLE_PTR>(hwnd_);
    return win32::S_OK;
  }
  HRESULT get_LocationURL(BSTR* out) override {
    if (HRESULT hr = Injected(ShellWindowsCall::LocationUrl); hr != win32::S_OK) return hr;
    auto w = desktop::Find(hwnd_);
    return w ? ToBstr(w->locationUrl, out) : win32::E_FAIL;
  }

 private:
  std::uint64_t hwnd_;
};

class Collection final : public com::UnknownOf<IShellWindows, &IID_IShellWindows> {
 public:
  Collection() {
    ++created;
    ++live;
  }

  HRESULT QueryInterface(com::REFIID riid, void** out) override {
    if (out == nullptr) return com::E_POINTER;
    *out = nullptr;
    if (!com::SameId(*riid, IID_IShellWindows) && !com::SameId(*riid, com::IID_IUnknown) &&
        !com::SameId(*riid, IID_IDispatch)) {
      return com::E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IShellWindows*>(this);
    return win32::S_OK;
  }
  HRESULT get_Count(LONG* count) override {
    if (count == nullptr) return com::E_POINTER;
    if (HRESULT hr = Injected(ShellWindowsCall::Count); hr != win32::S_OK) return hr;
    *count = static_cast<LONG>(ShellWindowList().size());
    return win32::S_OK;
  }
  HRESULT Item(com::VARIANT index, IDispatch** folder) override {
    if (folder == nullptr) return com::E_POINTER;
    *folder = nullptr;
    if (HRESULT hr = Injected(ShellWindowsCall::Item); hr != win32::S_OK) return hr;
    if (index.vt != com::VT_I4) return win32::E_INVALIDARG;
    auto windows = ShellWindowList();
    if (index.lVal < 0 || static_cast<std::size_t>(index.lVal) >= windows.size()) return win32::S_FALSE;
    *folder = new Browser(windows[static_cast<std::size_t>(index.lVal)].hwnd);
    return win32::S_OK;
  }

 private:
  ~Collection() override { --live; }
};

HRESULT CreateCollection(com::REFIID riid, void** object) {
  auto* collection = new Collection;
  HRESULT hr = collection->QueryInterface(riid, object);
  collection->Release();
  return hr;
}

const bool registered = [] {
  com::RegisterInprocClass(CLSID_ShellWindows, &CreateCollection);
  return true;
}();

}  // namespace

namespace testing {

void FailShellWindows(ShellWindowsCall call, HRESULT hr, int times) {
  auto& f = TheFaults();
  std::lock_guard guard(f.mu);
  f.calls[static_cast<std::size_t>(call)] = Fault{hr, hr == win32::S_OK ? 0 : times};
}

void ClearShellWindowsFaults() {
  auto& f = TheFaults();
  std::lock_guard guard(f.mu);
  f.calls = {};
}

long CreatedShellWindows() { return created.load(); }
long LiveShellWindows() { return live.load(); }

}  // namespace testing
}  // namespace zx::platform::shell
