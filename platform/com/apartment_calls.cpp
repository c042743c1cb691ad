#include "platform/com/apartment_calls.hpp"

#include <future>
#include <memory>

#include "platform/win32/error.hpp"

namespace zx::platform::com {
namespace {

constexpr winmsg::UINT kCallMessage = winmsg::WM_USER + 0x0C0A;

struct PostedCall {
  std::function<void()> work;
  std::promise<void> done;
};

winmsg::LRESULT ApartmentWindowProc(winmsg::HWND, winmsg::UINT message, winmsg::WPARAM, winmsg::LPARAM lParam) {
  if (message != kCallMessage) return 0;
  std::unique_ptr<std::shared_ptr<PostedCall>> call(reinterpret_cast<std::shared_ptr<PostedCall>*>(lParam));
  (*call)->work();
  (*call)->done.set_value();
  return 0;
}

}  // namespace

winmsg::HWND CreateApartmentWindow() { return winmsg::CreateMessageWindow(&ApartmentWindowProc); }

HRESULT CallInApartment(winmsg::HWND apartment, std::function<void()> call, std::chrono::milliseconds patience) {
  auto posted = std::make_shared<PostedCall>();
  posted->work = std::move(call);
  auto done = posted->done.get_future();
  auto* carried = new std::shared_ptr<PostedCall>(posted);
  if (!winmsg::PostMessageW(apartment, kCallMessage, 0, reinterpret_cast<winmsg::LPARAM>(carried))) {
    delete carried;
    return RPC_E_DISCONNECTED;
  }
  // The call keeps what it needs, so giving up on it leaves nothing it uses behind.
  if (done.wait_for(patience) != std::future_status::ready) return RPC_E_SERVERCALL_RETRYLATER;
  return win32::S_OK;
}

}  // namespace zx::platform::com
