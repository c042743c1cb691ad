/*
 * Keeps the sync-root registrations as a JSON array in one state file and answers lookups from a
 * list held in memory. A read first compares the file's stat data with those of the remembered
 * list, and only on a difference takes the file lock and parses again. A change holds the lock
 * from its read to its write, so that two programs changing the file do not lose each other's
 * entries. Lookups by path then pick the innermost root in the loaded list.
 */
#include "platform/cfapi/registry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hex.hpp"
#include "platform/fs/state_dir.hpp"
#include "platform/fs/state_file.hpp"

namespace zx::platform::cfapi {
namespace {

using nlohmann::json;

// The identities are arbitrary bytes, while JSON strings must be UTF-8, so they are stored as hex.
// FromJson reads the same keys, and the two must change together.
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

// A missing key falls back to empty or zero. A value of the wrong type or a policy array that is
// too short throws json::exception, which Read catches.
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
std::string fileIn(const std::string& folder) { return folder + "/syncroots.json"; }

// A file that cannot be opened counts as an empty registry, as before the first registration. One
// bad entry fails the whole read, so ChangeSyncRoots never writes back a list with entries
// silently dropped.
Result<std::vector<SyncRootRecord>> Read(const std::string& file) {
  std::vector<SyncRootRecord> roots;
  std::ifstream in(file);
  if (!in) return roots;
  // With exceptions turned off here, a syntax error gives a discarded value; the try block below
  // is for what FromJson throws.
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

// The registrations as last read, which stand while the file is the same one: every write
// replaces the file by a rename (a new inode), and writes of this program also drop the memo,
// so each cloud-files call does not read and parse the file anew.
struct FileVersion {
  // Size and times are compared too, because a rewrite in place keeps device and inode.
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileVersion&) const = default;
};

// None when stat fails; SharedSyncRoots then neither uses the memo nor renews it.
std::optional<FileVersion> VersionOf(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileVersion{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The file name is kept beside the version, since the state folder can change while the program
// runs.
struct RegistryMemo {
  std::mutex mu;
  std::string file;                    // guarded by mu
  std::optional<FileVersion> version;  // guarded by mu; none: nothing remembered
  // guarded by mu; shared, so that a reader takes no copy under the lock
  std::shared_ptr<const std::vector<SyncRootRecord>> roots;
};

RegistryMemo& Memo() {
  static RegistryMemo memo;
  return memo;
}

// Clearing the version is enough: an empty optional does not equal the filled one that
// SharedSyncRoots compares it with.
void Forget() {
  std::lock_guard lock(Memo().mu);
  Memo().version.reset();
}

// The file's name, whether the folder exists or not.
Result<std::string> FileName() {
  auto folder = fs::WindowsStateSubdirPath("cfapi");
  if (!folder) return fail(folder.error());
  return fileIn(*folder);
}

}  // namespace

namespace {

// The list is const and shared, so one already handed out stays intact when a later read puts
// another in the memo.
Result<std::shared_ptr<const std::vector<SyncRootRecord>>> SharedSyncRoots() {
  auto name = FileName();
  if (!name) return fail(name.error());
  auto& memo = Memo();
  if (auto now = VersionOf(*name)) {
    std::lock_guard lock(memo.mu);
    if (memo.version == now && memo.file == *name) return memo.roots;
  }
  auto folder = Folder();
  if (!folder) return fail(folder.error());
  const std::string file = fileIn(*folder);
  fs::StateFileLock lock(*folder + "/syncroots.lock", false);
  if (!lock.held()) return fail(fmt::format("lock sync-root registry: {}", std::strerror(errno)));
  // Taken under the lock, so that no write falls between the version and the read.
  auto version = VersionOf(file);
  auto roots = Read(file);
  if (!roots) return fail(roots.error());
  auto shared = std::make_shared<const std::vector<SyncRootRecord>>(std::move(*roots));
  // The list of a file that does not exist is returned but not remembered, as there is no version
  // to check it by next time.
  if (version) {
    std::lock_guard memo_lock(memo.mu);
    memo.file = file;
    memo.version = version;
    memo.roots = shared;
  }
  return shared;
}

// The result points into `roots` and is valid only while that vector lives unchanged; null when no
// root holds the path.
const SyncRootRecord* RootIn(const std::vector<SyncRootRecord>& roots, const std::string& native) {
  const SyncRootRecord* best = nullptr;
  for (const auto& r : roots) {
    // The slash test keeps out names that merely begin alike: with the root /s/r, /s/r/a is inside
    // and /s/rr is not.
    bool inside = native == r.native || (native.size() > r.native.size() && native.starts_with(r.native) &&
                                         native[r.native.size()] == '/');
    // The longest root wins: with /s/r and /s/r/a both registered, /s/r/a/b belongs to /s/r/a.
    if (inside && (best == nullptr || r.native.size() > best->native.size())) best = &r;
  }
  return best;
}

}  // namespace

// Returns a copy, so the caller can change it without touching the remembered list.
Result<std::vector<SyncRootRecord>> LoadSyncRoots() {
  auto roots = SharedSyncRoots();
  if (!roots) return fail(roots.error());
  return **roots;
}

// Works on the shared list without copying it. A registry that cannot be read also gives none, so
// the caller cannot tell that from a path outside every root.
std::optional<std::int64_t> SyncRootFileIdOf(const std::string& native) {
  auto roots = SharedSyncRoots();
  if (!roots) return std::nullopt;
  const SyncRootRecord* root = RootIn(**roots, native);
  if (root == nullptr) return std::nullopt;
  return root->root_file_id;
}

// Reads the file itself and not the memo, since the list handed to `change` must be what the file
// holds under this lock.
Status ChangeSyncRoots(const std::function<Status(std::vector<SyncRootRecord>&)>& change) {
  auto folder = Folder();
  if (!folder) return fail(folder.error());
  fs::StateFileLock lock(*folder + "/syncroots.lock", true);
  if (!lock.held()) return fail(fmt::format("lock sync-root registry: {}", std::strerror(errno)));
  const std::string file = fileIn(*folder);
  auto roots = Read(file);
  if (!roots) return fail(roots.error());
  if (auto s = change(*roots); !s) return s;
  // Done before the write, so that even a failed write leaves nothing remembered and the next read
  // goes to the file.
  Forget();
  return Write(file, *roots);
}

std::optional<SyncRootRecord> RootOf(const std::vector<SyncRootRecord>& roots, const std::string& native) {
  const SyncRootRecord* best = RootIn(roots, native);
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace zx::platform::cfapi
