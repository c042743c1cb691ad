#include "platform/cfapi/registry.hpp"


#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hex.hpp"
#include "platform/fs/state_dir.hpp"
#include "platform/fs/state_file.hpp"

namespace zx::platform::cfapi {
namespace {

using nlohmann::json;

json ToJson(const SyncRootRecord& r) {
  return json{{"path", r.path},
              {"native", r.native},
              {"provider_name", r.provider_name},
              {"provider_version", r.provider_version},
              {"identity", hex::encode(r.identity)},
              {"file_identity", hex::encode(r.file_identity)},
              {"root_file_id", r.root_file_id},
              {"hydration", {r.hydration_primary, r.hydration_modifier}},
              {"population", {r.population_primary, r.population_modifier}},
              {"in_sync_policy", r.in_sync_policy},
              {"hard_link_policy", r.hard_link_policy},
              {"placeholder_management_policy", r.placeholder_management_policy},
              {"provider_status", r.provider_status}};
}

Result<SyncRootRecord> FromJson(const json& j) {
  SyncRootRecord r;
  r.path = j.value("path", "");
  r.native = j.value("native", "");
  r.provider_name = j.value("provider_name", "");
  r.provider_version = j.value("provider_version", "");
  auto identity = hex::decode(j.value("identity", ""));
  auto file_identity = hex::decode(j.value("file_identity", ""));
  if (!identity || !file_identity) return fail("damaged sync-root registration");
  r.identity = *identity;
  r.file_identity = *file_identity;
  r.root_file_id = j.value("root_file_id", std::int64_t{0});
  auto h = j.value("hydration", json::array({0, 0}));
  auto p = j.value("population", json::array({0, 0}));
  r.hydration_primary = h.at(0).get<std::uint16_t>();
  r.hydration_modifier = h.at(1).get<std::uint16_t>();
  r.population_primary = p.at(0).get<std::uint16_t>();
  r.population_modifier = p.at(1).get<std::uint16_t>();
  r.in_sync_policy = j.value("in_sync_policy", 0u);
  r.hard_link_policy = j.value("hard_link_policy", 0u);
  r.placeholder_management_policy = j.value("placeholder_management_policy", 0u);
  r.provider_status = j.value("provider_status", 0u);
  return r;
}

Result<std::string> Folder() { return fs::WindowsStateSubdir("cfapi"); }

Result<std::vector<SyncRootRecord>> Read(const std::string& file) {
  std::vector<SyncRootRecord> roots;
  std::ifstream in(file);
  if (!in) return roots;
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return fail(fmt::format("damaged sync-root registry {}", file));
  try {
    for (const auto& entry : j) {
      auto r = FromJson(entry);
      if (!r) return fail(r.error());
      roots.push_back(std::move(*r));
    }
  } catch (const json::exception&) {
    return fail(fmt::format("damaged sync-root registry {}", file));
  }
  return roots;
}

Status Write(const std::string& file, const std::vector<SyncRootRecord>& roots) {
  json j = json::array();
  for (const auto& r : roots) j.push_back(ToJson(r));
  return fs::ReplaceStateFile(file, j.dump(2) + "\n");
}

}  // namespace

Result<std::vector<SyncRootRecord>> LoadSyncRoots() {
  auto folder = Folder();
  if (!folder) return fail(folder.error());
  fs::StateFileLock lock(*folder + "/syncroots.lock", false);
  if (!lock.held()) return fail(fmt::format("lock sync-root registry: {}", std::strerror(errno)));
  return Read(*folder + "/syncroots.json");
}

Status ChangeSyncRoots(const std::function<Status(std::vector<SyncRootRecord>&)>& change) {
  auto folder = Folder();
  if (!folder) return fail(folder.error());
  fs::StateFileLock lock(*folder + "/syncroots.lock", true);
  if (!lock.held()) return fail(fmt::format("lock sync-root registry: {}", std::strerror(errno)));
  const std::string file = *folder + "/syncroots.json";
  auto roots = Read(file);
  if (!roots) return fail(roots.error());
  if (auto s = change(*roots); !s) return s;
  return Write(file, *roots);
}

std::optional<SyncRootRecord> RootOf(const std::vector<SyncRootRecord>& roots, const std::string& native) {
  const SyncRootRecord* best = nullptr;
  for (const auto& r : roots) {
    bool inside = native == r.native || (native.size() > r.native.size() && native.starts_with(r.native) &&
                                         native[r.native.size()] == '/');
    if (inside && (best == nullptr || r.native.size() > best->native.size())) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace zx::platform::cfapi
