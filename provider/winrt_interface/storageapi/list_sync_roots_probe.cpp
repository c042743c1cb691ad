// For the tests: lists the machine's sync roots from a process of its own, as the command line
// does, printing each logged message on standard output.

#include <cstdio>

#include "common/context.hpp"
#include "common/log/logger.hpp"
#include "provider/winrt_interface/storageapi/com_thread.hpp"
#include "provider/winrt_interface/storageapi/sync_root_info.hpp"

namespace {

class PrintMessages : public zx::log::HookI {
 public:
  std::vector<zx::log::Level> Levels() const override { return {zx::log::Level::Info}; }
  zx::Status Fire(zx::log::Record& record) override {
    std::fwrite(record.message.data(), 1, record.message.size(), stdout);
    std::fputc('\x1e', stdout);  // ends each message, which may span lines
    std::fflush(stdout);
    return {};
  }
};

}  // namespace

int main() {
  auto& logger = zx::log::StandardLogger();
  logger.SetOutput(nullptr);
  auto [ctx, cancel] = zx::with_cancel(zx::Context());
  if (!zx::skyfold::storageapi::MainCOM(ctx, zx::log::Entry()).WaitFor(std::chrono::seconds(30))) return 2;
  logger.AddHook(std::make_shared<PrintMessages>());
  auto listed = zx::skyfold::storageapi::ListCurrentSyncRoots();
  logger.ClearHooks();
  cancel(zx::Error("done"));
  zx::skyfold::storageapi::Cleanup();
  if (!listed) {
    std::fprintf(stderr, "%s\n", listed.error().message().c_str());
    return 1;
  }
  return 0;
}
