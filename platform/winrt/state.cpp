/*
 * Converts the registry between its records and JSON text, and guards the file that holds it with
 * a separate lock file. A load takes the lock, reads the text and parses it into a RegistryState;
 * a change does the same, runs the caller's function on that in-memory state and replaces the file
 * while still holding the lock. The writing and reading functions share their key names, so a
 * field must be added to both sides. Exceptions from parsing are turned into a failed Result
 * before they leave this code.
 */
#include "platform/winrt/state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hex.hpp"
#include "platform/fs/state_dir.hpp"
#include "platform/fs/state_file.hpp"

namespace zx::platform::winrt {
namespace {

using nlohmann::ordered_json;

// The keys written here are the ones RootFrom demands. The context is written as hexadecimal
// because it is arbitrary bytes, and nlohmann's dump throws on strings that are not valid UTF-8.
ordered_json RootJson(const SyncRootRecord& r) {
  ordered_json definitions = ordered_json::array();
  for (const auto& d : r.StorageProviderItemPropertyDefinitions) {
    // Both inner lists start with a string, so nlohmann builds an object from them and not an
    // array of arrays.
    definitions.push_back({{"Id", d.Id}, {"DisplayNameResource", d.DisplayNameResource}});
  }
  return ordered_json{{"Id", r.Id},
                      {"Context", hex::encode(r.Context)},
                      {"Path", r.Path},
                      {"DisplayNameResource", r.DisplayNameResource},
                      {"IconResource", r.IconResource},
                      {"HydrationPolicy", r.HydrationPolicy},
                      {"HydrationPolicyModifier", r.HydrationPolicyModifier},
                      {"PopulationPolicy", r.PopulationPolicy},
                      {"InSyncPolicy", r.InSyncPolicy},
                      {"HardlinkPolicy", r.HardlinkPolicy},
                      {"ShowSiblingsAsGroup", r.ShowSiblingsAsGroup},
                      {"Version", r.Version},
                      {"ProtectionMode", r.ProtectionMode},
                      {"AllowPinning", r.AllowPinning},
                      {"StorageProviderItemPropertyDefinitions", definitions},
                      {"RecycleBinUri", r.RecycleBinUri ? ordered_json(*r.RecycleBinUri) : ordered_json(nullptr)}};
}

// Missing keys and values of the wrong type throw, and Read reports that as a damaged file. There
// are no defaults, so a newly required key makes files written without it unreadable.
SyncRootRecord RootFrom(const ordered_json& j) {
  SyncRootRecord r;
  r.Id = j.at("Id").get<std::string>();
  auto context = hex::decode(j.at("Context").get<std::string>());
  if (!context) throw std::invalid_argument("damaged context");
  r.Context = *context;
  r.Path = j.at("Path").get<std::string>();
  r.DisplayNameResource = j.at("DisplayNameResource").get<std::string>();
  r.IconResource = j.at("IconResource").get<std::string>();
  r.HydrationPolicy = j.at("HydrationPolicy").get<std::int32_t>();
  r.HydrationPolicyModifier = j.at("HydrationPolicyModifier").get<std::uint32_t>();
  r.PopulationPolicy = j.at("PopulationPolicy").get<std::int32_t>();
  r.InSyncPolicy = j.at("InSyncPolicy").get<std::uint32_t>();
  r.HardlinkPolicy = j.at("HardlinkPolicy").get<std::uint32_t>();
  r.ShowSiblingsAsGroup = j.at("ShowSiblingsAsGroup").get<bool>();
  r.Version = j.at("Version").get<std::string>();
  r.ProtectionMode = j.at("ProtectionMode").get<std::int32_t>();
  r.AllowPinning = j.at("AllowPinning").get<bool>();
  for (const auto& d : j.at("StorageProviderItemPropertyDefinitions")) {
    r.StorageProviderItemPropertyDefinitions.push_back(
        {d.at("Id").get<std::int32_t>(), d.at("DisplayNameResource").get<std::string>()});
  }
  // Null leaves the optional empty, which differs from an empty string: ToRecord writes the empty
  // string to say that a recycle bin was set.
  if (const auto& uri = j.at("RecycleBinUri"); !uri.is_null()) r.RecycleBinUri = uri.get<std::string>();
  return r;
}

ordered_json StateJson(const RegistryState& state) {
  // Starts as an object, so a state without item properties is written as {} and not as null.
  ordered_json items = ordered_json::object();
  for (const auto& [path, properties] : state.ItemProperties) {
    ordered_json list = ordered_json::array();
    for (const auto& p : properties) {
      list.push_back({{"Id", p.Id}, {"Value", p.Value}, {"IconResource", p.IconResource}});
    }
    items[path] = list;
  }
  return ordered_json{{"SyncRoots", SyncRootsJson(state.SyncRoots)}, {"ItemProperties", items}};
}

RegistryState StateFrom(const ordered_json& j) {
  RegistryState state;
  for (const auto& root : j.at("SyncRoots")) state.SyncRoots.push_back(RootFrom(root));
  for (const auto& [path, list] : j.at("ItemProperties").items()) {
    // The entry is created before its list is walked, so a path with an empty list survives a
    // round trip.
    auto& properties = state.ItemProperties[path];
    for (const auto& p : list) {
      properties.push_back({p.at("Id").get<std::int32_t>(), p.at("Value").get<std::string>(),
                            p.at("IconResource").get<std::string>()});
    }
  }
  return state;
}

// The lock has a file of its own, so replacing the state file leaves the lock in place.
struct Files {
  std::string state;
  std::string lock;
};

Result<Files> RegistryFiles() {
  auto folder = fs::WindowsStateSubdir("winrt");
  if (!folder) return fail(folder.error());
  return Files{*folder + "/storage_provider.json", *folder + "/storage_provider.lock"};
}

Result<RegistryState> Read(const std::string& file) {
  auto text = fs::ReadStateFile(file);
  if (!text) return fail(text.error());
  // Empty text stands for an empty registry; the parser would throw on it and the registry would
  // be reported as damaged.
  if (text->empty()) return RegistryState{};
  try {
    // Broken JSON, missing keys, wrong types and undecodable context all end in the handler below,
    // so one bad entry refuses the whole file and not just that entry.
    return StateFrom(ordered_json::parse(*text));
  } catch (const std::exception&) {
    return fail(fmt::format("damaged storage-provider registry {}", file));
  }
}

}  // namespace

ordered_json SyncRootsJson(const std::vector<SyncRootRecord>& roots) {
  ordered_json list = ordered_json::array();
  for (const auto& r : roots) list.push_back(RootJson(r));
  return list;
}

Result<RegistryState> LoadRegistry() {
  auto files = RegistryFiles();
  if (!files) return fail(files.error());
  fs::StateFileLock lock(files->lock, false);
  if (!lock.held()) return fail("lock storage-provider registry");
  return Read(files->state);
}

// The lock lives until the function returns and spans reading, changing and replacing, so two
// processes cannot both start from the same state and lose one of the changes.
Status ChangeRegistry(const std::function<Status(RegistryState&)>& change) {
  auto files = RegistryFiles();
  if (!files) return fail(files.error());
  fs::StateFileLock lock(files->lock, true);
  if (!lock.held()) return fail("lock storage-provider registry");
  auto state = Read(files->state);
  if (!state) return fail(state.error());
  // change works on a copy in memory, so returning here leaves the file untouched.
  if (auto s = change(*state); !s) return s;
  return fs::ReplaceStateFile(files->state, StateJson(*state).dump(2) + "\n");
}

Status StoreSyncRoot(const SyncRootRecord& record) {
  return ChangeRegistry([&](RegistryState& state) -> Status {
    // The old record is removed and the new one appended, so a replaced root moves to the end:
    // storing A again in A, B, C gives B, C, A.
    std::erase_if(state.SyncRoots, [&](const SyncRootRecord& r) { return r.Id == record.Id; });
    state.SyncRoots.push_back(record);
    return {};
  });
}

}  // namespace zx::platform::winrt
