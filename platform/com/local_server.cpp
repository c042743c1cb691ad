#include "platform/com/local_server.hpp"

#include <array>
#include <atomic>

#include "platform/com/apartment_calls.hpp"
#include "platform/com/local_wire.hpp"
#include "platform/com/runtime_strings.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::com {
namespace {

using local::Answer;
using local::Method;
using local::Request;
using win32::FAILED;

template <class F>
F SlotOf(void* iface, int slot) {
  return reinterpret_cast<F>((*static_cast<void***>(iface))[slot]);
}

void Release(void* object) { UnknownTable(object)->Release(object); }

// What a caller that never looks at it would leave in an out-address, so that whether the
// object wrote null there shows.
void* const kUnwritten = reinterpret_cast<void*>(0x1);

Answer Failed(HRESULT hr, std::string call) { return Answer{.hr = hr, .failedCall = std::move(call)}; }

// Reads an IIterable of StorageProviderItemProperty to its end, each reference released.
Answer ReadProperties(void* iterable, const RuntimeStrings& strings) {
  using First = HRESULT (*)(void*, void**);
  using GetMany = HRESULT (*)(void*, std::uint32_t, void**, std::uint32_t*);
  using GetInt = HRESULT (*)(void*, std::int32_t*);
  using GetText = HRESULT (*)(void*, void**);
  Answer answer;
  void* iterator = nullptr;
  if (HRESULT hr = SlotOf<First>(iterable, 6)(iterable, &iterator); FAILED(hr) || iterator == nullptr) {
    return Failed(FAILED(hr) ? hr : E_POINTER, "First");
  }
  auto text = [&](void* item, int slot, std::string* out) {
    void* string = nullptr;
    HRESULT hr = SlotOf<GetText>(item, slot)(item, &string);
    if (FAILED(hr)) return hr;
    auto value = strings.text(string);
    strings.drop(string);
    if (!value) return win32::E_INVALIDARG;
    *out = std::move(*value);
    return win32::S_OK;
  };
  for (;;) {
    void* items[8] = {};
    std::uint32_t got = 0;
    if (HRESULT hr = SlotOf<GetMany>(iterator, 9)(iterator, 8, items, &got); FAILED(hr)) {
      answer = Failed(hr, "GetMany");
      break;
    }
    for (std::uint32_t i = 0; i < got && i < 8; ++i) {
      local::ItemProperty p;
      HRESULT hr = SlotOf<GetInt>(items[i], 7)(items[i], &p.id);
      if (!FAILED(hr)) hr = text(items[i], 9, &p.value);
      if (!FAILED(hr)) hr = text(items[i], 11, &p.iconResource);
      if (FAILED(hr) && answer.failedCall.empty()) answer = Failed(hr, "StorageProviderItemProperty");
      answer.properties.push_back(std::move(p));
      Release(items[i]);
    }
    if (got < 8 || !answer.failedCall.empty()) break;
  }
  Release(iterator);
  return answer;
}

std::array<std::atomic<MethodHandler>, 5> method_handlers{};

// The method, with the argument as a runtime string that is freed after the call.
Answer Invoke(void* iface, const Request& request) {
  if (request.method == Method::Create) return Answer{.hr = win32::S_OK, .method = Method::Create};
  if (request.method != Method::GetItemProperties && request.method != Method::GetStatusUISource) {
    MethodHandler handler = method_handlers[static_cast<std::size_t>(request.method)].load();
    if (handler == nullptr) return Failed(E_NOTIMPL, "Method");
    return handler(iface, request);
  }
  using Slot6 = HRESULT (*)(void*, void*, void**);
  const RuntimeStrings* strings = InstalledRuntimeStrings();
  if (strings == nullptr) return Failed(CO_E_NOTINITIALIZED, "WindowsCreateString");
  void* argument = nullptr;
  if (HRESULT hr = strings->make(request.argument, &argument); FAILED(hr)) return Failed(hr, "WindowsCreateString");
  void* out = kUnwritten;
  const HRESULT hr = SlotOf<Slot6>(iface, 6)(iface, argument, &out);
  strings->drop(argument);
  // After a failure the out-address is not read: what it holds is not the caller's.
  Answer answer{.hr = hr, .outNull = out == nullptr};
  if (FAILED(hr) || out == nullptr || out == kUnwritten) return answer;
  if (request.method == Method::GetItemProperties) {
    Answer read = ReadProperties(out, *strings);
    read.outNull = false;
    if (read.failedCall.empty()) read.hr = hr;
    answer = std::move(read);
  }
  Release(out);
  return answer;
}

// CreateInstance (slot 3) of the class object, QueryInterface of the new object for the same
// interface, then the method; every reference is released before the answer leaves.
Answer Dispatch(void* factory, const Request& request) {
  using CreateInstance = HRESULT (*)(void*, void*, REFIID, void**);
  void* created = kUnwritten;
  HRESULT hr = SlotOf<CreateInstance>(factory, 3)(factory, nullptr, &request.iid, &created);
  Release(factory);
  if (FAILED(hr)) return Failed(hr, "CreateInstance");
  if (created == nullptr || created == kUnwritten) return Failed(E_POINTER, "CreateInstance");
  void* iface = nullptr;
  hr = UnknownTable(created)->QueryInterface(created, &request.iid, &iface);
  Release(created);
  if (FAILED(hr)) return Failed(hr, "QueryInterface");
  Answer answer = Invoke(iface, request);
  Release(iface);
  return answer;
}

std::string Serve(const CLSID& clsid, const std::string& line) {
  auto request = local::RequestFrom(line);
  if (!request) return local::AnswerJson(Failed(win32::E_INVALIDARG, "CoCreateInstance"));
  // The socket is the class's own: a request naming another class does not reach that one.
  request->clsid = clsid;
  winmsg::HWND apartment = nullptr;
  void* factory = ClassObjectFor(request->clsid, &apartment);
  if (factory == nullptr) return local::AnswerJson(Failed(REGDB_E_CLASSNOTREG, "CoCreateInstance"));
  if (apartment != nullptr) {
    auto answer = std::make_shared<Answer>();
    HRESULT hr = CallInApartment(apartment, [answer, factory, request = *request] { *answer = Dispatch(factory, request); });
    // A call that never reached the apartment still holds the class object's reference.
    if (hr == RPC_E_DISCONNECTED) Release(factory);
    if (FAILED(hr)) return local::AnswerJson(Failed(hr, "CoCreateInstance"));
    return local::AnswerJson(*answer);
  }
  // The call runs in the multithreaded apartment, as on the threads that COM serves calls on.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Answer answer = Dispatch(factory, *request);
  CoUninitialize();
  return local::AnswerJson(answer);
}

}  // namespace

void RegisterMethodHandler(local::Method method, MethodHandler handler) {
  method_handlers[static_cast<std::size_t>(method)].store(handler);
}

Result<std::unique_ptr<line_socket::Server>> ServeLocally(const CLSID& clsid) {
  auto path = local::SocketPath(clsid);
  if (!path) return fail(path.error());
  return line_socket::Server::Listen(
      *path, [clsid](const std::string& line, const line_socket::Tell&) { return Serve(clsid, line); },
      local::kMaxLine);
}

}  // namespace zx::platform::com
