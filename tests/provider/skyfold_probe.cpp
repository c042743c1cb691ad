// skyfold_probe: the provider's world by hand and for checks. It starts the demo user's world
// with only the provider's callback handler (no watcher and no local-change handler: what an
// application writes here reaches the daemon only through the callbacks), serves the
// cloud-files driver on the socket that ZX_CFAPI_DRIVER names (so that `cfdriver` acts where
// the provider is), and answers one line per command read from stdin. Paths are relative to
// the sync root, with / or \.
//
//   remote <path> <bytes> [<block bytes>]  a file stored on the server by another client of the
//                                           user, cut in blocks of that size (2 MiB unless given)
//   put <path> <bytes> [<block bytes>]     the same, with its dehydrated placeholder and those of
//                                           missing parent folders
//   cat <path>                             a read through the driver: length and SHA-256
//   ls <dir>                               the names in the folder, through the driver
//   state <path>                           placeholder, in sync, pin, bytes on disk, created on server
//   write <path> <text>                    as an application (creating the file when missing)
//   mkdir <path> | rm <path> | mv <from> <to> | pin <path> | unpin <path>
//   wait <seconds>
//   server <path>                          the server's entry: "missing", "folder", or size and SHA-256
//
// Answers start with "ok" or "error". A file's content is pseudo-random, fixed by its path and
// size.

#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/figures.hpp"
#include "common/digest.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/cfapi/driver_socket.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/error.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "tests/provider/world.hpp"

namespace {

namespace cf = zx::platform::cfapi;
using zx::skyfold::cldapi::EntryInfoRequest;

constexpr std::int64_t kDefaultBlock = 2 * 1024 * 1024;

std::string hresult(cf::HRESULT hr) { return fmt::format("error 0x{:08x}", static_cast<std::uint32_t>(hr)); }

// The path's elements, whichever separator it uses.
std::vector<std::string> elements(const std::string& rel) {
  std::vector<std::string> out;
  std::string part;
  for (char c : rel + "/") {
    if (c == '/' || c == '\\') {
      if (!part.empty()) out.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t n, char separator) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? std::string(1, separator) : std::string()) + parts[i];
  return out;
}

class Probe : public zx::skyfold::testing::ProviderWorld {
 public:
  void TestBody() override {}

  int run() {
    SetUp();
    if (HasFailure()) {
      std::cerr << "skyfold_probe: the world did not start\n";
      return 1;
    }
    cf::driver::ServeWhenAsked();
    zx::Channel<std::monostate> ready{0};
    std::thread handlerTask([&] { zx::skyfold::callback::RunCallbackHandler(*user, ready); });
    (void)ready.receive();
    std::cout << "ready " << syncRoot() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      std::cout << answer(line) << std::endl;
    }
    handler.cancel();
    handlerTask.join();
    TearDown();
    return 0;
  }

 private:
  std::string answer(const std::string& line) {
    std::istringstream in(line);
    std::string command, rel;
    in >> command;
    if (command == "wait") return wait(in);
    in >> rel;
    for (const auto& part : elements(rel))
      if (part == "..") return "error the path leaves the sync root";
    const std::string local = rel.empty() ? syncRoot() : path(joined(elements(rel), elements(rel).size(), '\\'));
    if (command == "remote" || command == "put") {
      std::int64_t bytes = -1, block = kDefaultBlock;
      in >> bytes;
      if (!(in >> block)) block = kDefaultBlock;
      if (rel.empty() || bytes < 0 || block <= 0) return "error usage: " + command + " <path> <bytes> [<block bytes>]";
      return store(rel, static_cast<std::size_t>(bytes), block, command == "put");
    }
    if (command == "cat") {
      std::string data;
      if (auto hr = cf::driver::Read(local, &data); zx::platform::win32::FAILED(hr)) return hresult(hr);
      return fmt::format("ok {} {}", data.size(), zx::digest::sha256_hex(data));
    }
    if (command == "ls") {
      std::vector<std::string> names;
      if (auto hr = cf::driver::List(local, &names); zx::platform::win32::FAILED(hr)) return hresult(hr);
      std::string out = "ok";
      for (const auto& n : names) out += "\t" + n;
      return out;
    }
    if (command == "state") return state(local);
    if (command == "write") {
      std::string text;
      std::getline(in >> std::ws, text);
      if (zx::platform::fs::Lstat(local)) return result(cf::driver::Write(local, text));
      // A new file, as an application creates one.
      auto written = zx::platform::fs::WriteFile(local, text);
      return written ? "ok" : "error " + written.error().message();
    }
    if (command == "mkdir") {
      auto made = zx::platform::fs::MkdirAll(local);
      return made ? "ok" : "error " + made.error().message();
    }
    if (command == "rm") return result(cf::driver::Remove(local));
    if (command == "mv") {
      std::string to;
      in >> to;
      if (to.empty()) return "error usage: mv <from> <to>";
      for (const auto& part : elements(to))
        if (part == "..") return "error the path leaves the sync root";
      return result(cf::driver::Move(local, path(joined(elements(to), elements(to).size(), '\\'))));
    }
    if (command == "pin") return result(cf::driver::Pin(local));
    if (command == "unpin") return result(cf::driver::Unpin(local));
    if (command == "server") return server(rel);
    return "error unknown command: " + command;
  }

  static std::string wait(std::istringstream& in) {
    double seconds = 0;
    if (!(in >> seconds) || seconds < 0) return "error usage: wait <seconds>";
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return "ok";
  }

  static std::string result(cf::HRESULT hr) { return zx::platform::win32::FAILED(hr) ? hresult(hr) : "ok"; }

  std::string store(const std::string& rel, std::size_t bytes, std::int64_t block, bool placeholders) {
    const auto parts = elements(rel);
    std::optional<zx::uuid::Bytes> parent;
    for (std::size_t depth = 1; depth < parts.size(); ++depth) {
      auto folder = folderOnServer(parts, depth, parent, placeholders);
      if (!folder) return "error " + folder.error().message();
      parent = *folder;
    }
    const std::string content = zx::bench::RandomBytes(bytes, std::hash<std::string>{}(rel));
    EntryInfoRequest e = uploadFromAnotherClient(parts.back(), content, block, parent);
    if (HasFailure()) return "error the upload failed";
    if (placeholders) {
      auto made = zx::skyfold::placeholder::CreateAPlaceholder(
          path(joined(parts, parts.size() - 1, '\\')),
          {.EntryInfo = e, .RelativeName = parts.back(), .FileSize = static_cast<std::int64_t>(bytes)}, {});
      if (!made) return "error " + made.error().message();
    }
    return fmt::format("ok {} {}", bytes, zx::digest::sha256_hex(content));
  }

  // The server folder of the path's first `depth` elements, made through the daemon when this
  // probe has not made it yet, with its dehydrated placeholder when asked and missing.
  zx::Result<zx::uuid::Bytes> folderOnServer(const std::vector<std::string>& parts, std::size_t depth,
                                             std::optional<zx::uuid::Bytes> parent, bool placeholder) {
    const std::string rel = joined(parts, depth, '\\');
    auto known = folders.find(rel);
    if (known == folders.end()) {
      zx::skyfold::drivehttp::LocalCreateRequest request{.Path = path(rel), .UserID = zx::skyfold::testing::kDemoUser};
      request.EntryInfo = entryOfKind("DIR", parent);
      auto sent = zx::skyfold::drivehttp::SendCreateRequest({.is_dir = true}, request, daemonAddr(),
                                                            zx::skyfold::drivehttp::NewLocalChangesFuncs());
      if (!sent) return zx::fail(sent.error());
      known = folders.emplace(rel, request.EntryInfo).first;
    }
    if (placeholder && !zx::platform::fs::Stat(path(rel))) {
      auto made = zx::skyfold::placeholder::CreateAPlaceholder(path(joined(parts, depth - 1, '\\')),
                                                               {.EntryInfo = known->second, .RelativeName = parts[depth - 1]},
                                                               {});
      if (!made) return zx::fail(made.error());
    }
    return known->second.Info.EntryUUID;
  }

  std::string state(const std::string& local) {
    auto info = zx::skyfold::placeholder::StateAndInfoFromPath(local);
    if (!info) return "error " + info.error().message();
    if (!info->IsPlaceholder) return "ok placeholder=0";
    return fmt::format("ok placeholder=1 in-sync={} pin={} on-disk={} created-on-server={}",
                       info->IsPlaceholderInSync ? 1 : 0, info->StandardInfo.PinState,
                       info->StandardInfo.OnDiskDataSize,
                       info->EntryInfo.Info.HasBeenCreatedOnServer.empty() ? "0" : info->EntryInfo.Info.HasBeenCreatedOnServer);
  }

  std::string server(const std::string& rel) {
    auto coll = second->FetchDefaultCollection();
    if (!coll) return "error " + coll.error().message();
    const auto tree = serverTree(**coll, second.get());
    const std::string key = joined(elements(rel), elements(rel).size(), '/');
    if (auto it = tree.find(key + "/"); it != tree.end()) return "ok folder";
    auto it = tree.find(key);
    if (it == tree.end()) return "ok missing";
    return fmt::format("ok {} {}", it->second.size(), zx::digest::sha256_hex(it->second));
  }

  std::map<std::string, EntryInfoRequest> folders;  // made on the server by this probe
};

}  // namespace

int main() {
  Probe probe;
  return probe.run();
}
