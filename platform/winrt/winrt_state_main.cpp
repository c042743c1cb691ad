// winrt_state: what this machine's storage-provider registry holds, for people and tests.
//   winrt_state list      prints the registered sync roots as JSON, keyed by member name
//   winrt_state get ID    reads one registration through the sync-root manager, as another
//                         program would, and prints it the same way; the HRESULT when it fails

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "platform/winrt/classes.hpp"
#include "platform/winrt/hstring.hpp"
#include "platform/winrt/state.hpp"

namespace {

namespace rt = zx::platform::winrt;

int List() {
  auto state = rt::LoadRegistry();
  if (!state) {
    std::fprintf(stderr, "winrt_state: %s\n", state.error().message().c_str());
    return 1;
  }
  std::cout << rt::SyncRootsJson(state->SyncRoots).dump(2) << "\n";
  return 0;
}

int Get(const std::string& id) {
  using GetForId = rt::HRESULT (*)(void*, rt::HSTRING, void**);
  rt::RoInitialize(rt::RO_INIT_MULTITHREADED);
  rt::HSTRING manager = nullptr, text = nullptr;
  rt::MakeString(std::string_view("Windows.Storage.Provider.StorageProviderSyncRootManager"), &manager);
  rt::MakeString(std::string_view(id), &text);
  void* statics = nullptr;
  rt::HRESULT hr = rt::RoGetActivationFactory(manager, &rt::IID_IStorageProviderSyncRootManagerStatics, &statics);
  void* info = nullptr;
  if (hr == 0) hr = reinterpret_cast<GetForId>((*static_cast<rt::Slot**>(statics))[9])(statics, text, &info);
  rt::SyncRootRecord record;
  if (hr == 0) hr = rt::ObjectOf<rt::SyncRootInfo>(info)->ToRecord(record);
  rt::Drop(info);
  rt::Drop(statics);
  rt::WindowsDeleteString(text);
  rt::WindowsDeleteString(manager);
  if (hr != 0) {
    std::printf("0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  std::cout << rt::SyncRootsJson({record}).at(0).dump(2) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The storage-provider registry of this machine"};
  app.require_subcommand(1);
  auto* list = app.add_subcommand("list", "print the registered sync roots as JSON");
  std::string id;
  auto* get = app.add_subcommand("get", "read one registration through the sync-root manager");
  get->add_option("id", id, "the sync-root id")->required();
  CLI11_PARSE(app, argc, argv);
  if (list->parsed()) return List();
  if (get->parsed()) return Get(id);
  return 0;
}
