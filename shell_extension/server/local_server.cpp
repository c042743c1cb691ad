#include "shell_extension/server/local_server.hpp"

#include <array>
#include <strings.h>

#include <fmt/format.h>

#include "platform/win32/error.hpp"
#include "platform/winmsg/winmsg.hpp"
#include "shell_extension/client/debug_line.hpp"
#include "shell_extension/command/win11_shell_extension.hpp"
#include "shell_extension/server/class_factories.hpp"

namespace zx::shell_extension {
namespace {

namespace com = platform::com;
namespace w32 = platform::win32;
namespace msg = platform::winmsg;
using com::HRESULT;

bool IsEmbedding(const std::string& argument) {
  return ::strcasecmp(argument.c_str(), "-Embedding") == 0 || ::strcasecmp(argument.c_str(), "/Embedding") == 0;
}

// Registers the factory for the class and drops the creation reference (COM keeps its own).
HRESULT Register(IClassFactory* factory, const com::CLSID& clsid, w32::DWORD& cookie) {
  const HRESULT hr = com::CoRegisterClassObject(&clsid, factory, com::CLSCTX_LOCAL_SERVER, com::REGCLS_MULTIPLEUSE, &cookie);
  factory->Release();
  if (w32::FAILED(hr)) cookie = 0;
  return hr;
}

}  // namespace

HRESULT RunLocalServer(const std::string& programPath, std::vector<std::string> arguments) {
  if (arguments.empty()) arguments.push_back(programPath);
  if (!IsEmbedding(arguments.front())) {
    DebugLineUtf8(fmt::format("[Zembrix] ERROR: Unknown argument: {}\n", arguments.front()));
    return w32::E_INVALIDARG;
  }
  if (HRESULT hr = com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED | com::COINIT_DISABLE_OLE1DDE);
      w32::FAILED(hr)) {
    return hr;
  }
  // The command's class first, then the reserved ones, in this order; revoked in the same order.
  std::array<w32::DWORD, 4> cookies{};
  if (IClassFactory* factory = NewCommandFactory(); factory != nullptr) {
    if (HRESULT hr = Register(factory, CLSID_Win11ShellExtension, cookies[0]); w32::FAILED(hr)) {
      DebugLineUtf8(fmt::format("[Zembrix] ERROR: Failed to register Win11ShellExtension: 0x{:08X}\n",
                                static_cast<std::uint32_t>(hr)));
      com::CoUninitialize();
      return hr;
    }
  }
  for (std::size_t i = 0; i < kReservedClassIds.size(); ++i) {
    if (IClassFactory* factory = NewReservedFactory(); factory != nullptr) {
      (void)Register(factory, kReservedClassIds[i], cookies[i + 1]);
    }
  }
  msg::MSG message{};
  while (msg::GetMessageW(&message, nullptr, 0, 0)) {
    msg::TranslateMessage(&message);
    msg::DispatchMessageW(&message);
  }
  for (w32::DWORD cookie : cookies) {
    if (cookie != 0) com::CoRevokeClassObject(cookie);
  }
  com::CoUninitialize();
  return w32::S_OK;
}

}  // namespace zx::shell_extension
