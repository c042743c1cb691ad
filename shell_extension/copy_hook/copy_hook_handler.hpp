#pragma once

// The copy hook that Explorer consults before it copies, moves, renames or deletes a folder: it
// lets every operation go ahead. Each hook looks for the provider when it is made, with a client
// of its own that it keeps open until it is freed and sends nothing else through.

#include <atomic>
#include <cstdint>

#include "platform/shell/copy_hook.hpp"
#include "shell_extension/client/skyfold_http_client.hpp"

namespace zx::shell_extension {

// Live hooks plus the locks taken through the class object; the library may be unloaded only
// while it is 0. Class objects do not count.
std::atomic<std::int32_t>& LiveCopyHookObjects();

class CopyHookHandler final
    : public platform::com::UnknownOf<platform::shell::ICopyHookW, &platform::shell::IID_ICopyHookW> {
 public:
  // Counted live from here; looks for the provider, whether or not it answers.
  CopyHookHandler();

  // IDYES, whatever the operation and its arguments.
  platform::shell::UINT CopyCallback(platform::shell::HWND hwnd, platform::shell::UINT operation,
                                     platform::shell::UINT flags, platform::shell::LPCWSTR source,
                                     platform::shell::DWORD sourceAttributes, platform::shell::LPCWSTR destination,
                                     platform::shell::DWORD destinationAttributes) override;

 private:
  // The last release: the live count goes down, then the client closes its handles.
  ~CopyHookHandler() override;

  SkyfoldHttpClient client_;
};

}  // namespace zx::shell_extension
