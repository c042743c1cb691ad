#include <atomic>

#include "platform/com/apartment_calls.hpp"
#include "platform/com/com.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::com {
namespace {

enum class Apartment { kNone, kMultithreaded, kSingleThreaded };

struct ThreadApartment {
  Apartment kind = Apartment::kNone;
  int inits = 0;  // successful initialisations not yet undone
  winmsg::HWND window = nullptr;  // a single-threaded apartment's
};

thread_local ThreadApartment this_thread;
std::atomic<int> multithreaded_threads{0};
std::atomic<HRESULT> scripted_initialization{win32::S_OK};

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  if (HRESULT scripted = scripted_initialization.exchange(win32::S_OK); scripted != win32::S_OK) return scripted;
  Apartment wanted = (coInit & COINIT_APARTMENTTHREADED) != 0 ? Apartment::kSingleThreaded : Apartment::kMultithreaded;
  if (this_thread.kind == Apartment::kNone) {
    this_thread.kind = wanted;
    this_thread.inits = 1;
    if (wanted == Apartment::kMultithreaded) multithreaded_threads.fetch_add(1);
    if (wanted == Apartment::kSingleThreaded) this_thread.window = CreateApartmentWindow();
    return win32::S_OK;
  }
  if (this_thread.kind != wanted) return RPC_E_CHANGED_MODE;
  ++this_thread.inits;
  return win32::S_FALSE;
}

void CoUninitialize() {
  if (this_thread.inits == 0) return;
  if (--this_thread.inits > 0) return;
  if (this_thread.kind == Apartment::kMultithreaded) multithreaded_threads.fetch_sub(1);
  if (this_thread.window != nullptr) winmsg::DestroyWindow(this_thread.window);
  this_thread.window = nullptr;
  this_thread.kind = Apartment::kNone;
}

HRESULT ApartmentAvailable() {
  if (this_thread.kind != Apartment::kNone || multithreaded_threads.load() > 0) return win32::S_OK;
  return CO_E_NOTINITIALIZED;
}

winmsg::HWND ApartmentWindow() { return this_thread.window; }

namespace testing {
int MultithreadedApartmentThreads() { return multithreaded_threads.load(); }
void AnswerNextInitialization(HRESULT hr) { scripted_initialization.store(hr); }
}  // namespace testing

}  // namespace zx::platform::com
