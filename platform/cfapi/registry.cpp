#include "platform/cfapi/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
std::string fileIn(std::string folder) {
  folder += "/syncroots.json";
  return folder;
}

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

// The registrations as last read, which stand while the file is the same one, unchanged: writes
// of this program also drop the memo, so each cloud-files call does not read and parse the file
// anew.
struct FileVersion {
  off_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileVersion&) const = default;
};

std::int64_t Ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The registry file as it was read, held open, so that asking whether it is still the one read
// takes no walk of its path. Each write shows on the held file: the replacing rename that every
// writer makes leaves it with no links, and a write in place changes its size or times. (A
// rename aside, or a second link, shows only as a new change time.)
class HeldFile {
 public:
  explicit HeldFile(const std::string& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // None when the file could not be opened or is no longer linked anywhere.
  std::optional<FileVersion> Version() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_nlink == 0) return std::nullopt;
    return FileVersion{st.st_size, Ns(st.st_mtim), Ns(st.st_ctim)};
  }

 private:
  int fd_;
};

// One read of the registry: where it was, the version read and the registrations.
struct Reading {
  explicit Reading(std::string name) : file(std::move(name)), held(file) {}
  std::string file;
  HeldFile held;
  std::optional<FileVersion> version;
  std::vector<SyncRootRecord> roots;
};

struct RegistryMemo {
  std::mutex mu;
  // guarded by mu; none: nothing remembered. Shared, so that a reader takes no copy under the lock
  // and looks at the file outside it.
  std::shared_ptr<const Reading> last;
};

RegistryMemo& Memo() {
  static RegistryMemo memo;
  return memo;
}

void Forget() {
  std::lock_guard lock(Memo().mu);
  Memo().last.reset();
}

// The file's name, whether the folder exists or not.
Result<std::string> FileName() {
  auto folder = fs::WindowsStateSubdirPath("cfapi");
  if (!folder) return fail(folder.error());
  return fileIn(std::move(*folder));
}

}  // namespace

namespace {

Result<std::shared_ptr<const std::vector<SyncRootRecord>>> SharedSyncRoots() {
  auto name = FileName();
  if (!name) return fail(name.error());
  auto& memo = Memo();
  std::shared_ptr<const Reading> last;
  {
    std::lock_guard lock(memo.mu);
    last = memo.last;
  }
  if (last && last->file == *name && last->held.Version() == last->version) {
    return std::shared_ptr<const std::vector<SyncRootRecord>>(last, &last->roots);
  }
  auto folder = Folder();
  if (!folder) return fail(folder.error());
  fs::StateFileLock lock(*folder + "/syncroots.lock", false);
  if (!lock.held()) return fail(fmt::format("lock sync-root registry: {}", std::strerror(errno)));
  auto reading = std::make_shared<Reading>(fileIn(*folder));
  // Taken under the lock, so that no write falls between the version and the read.
  reading->version = reading->held.Version();
  auto roots = Read(reading->file);
  if (!roots) return fail(roots.error());
  reading->roots = std::move(*roots);
  if (reading->version) {
    std::lock_guard memo_lock(memo.mu);
    memo.last = reading;
  }
  return std::shared_ptr<const std::vector<SyncRootRecord>>(reading, &reading->roots);
}

const SyncRootRecord* RootIn(const std::vector<SyncRootRecord>& roots, const std::string& native) {
  const SyncRootRecord* best = nullptr;
  for (const auto& r : roots) {
    bool inside = native == r.native || (native.size() > r.native.size() && native.starts_with(r.native) &&
                                         native[r.native.size()] == '/');
    if (inside && (best == nullptr || r.native.size() > best->native.size())) best = &r;
  }
  return best;
}

}  // namespace

Result<std::vector<SyncRootRecord>> LoadSyncRoots() {
  auto roots = SharedSyncRoots();
  if (!roots) return fail(roots.error());
  return **roots;
}

std::optional<std::int64_t> SyncRootFileIdOf(const std::string& native) {
  auto roots = SharedSyncRoots();
  if (!roots) return std::nullopt;
  const SyncRootRecord* root = RootIn(**roots, native);
  if (root == nullptr) return std::nullopt;
  return root->root_file_id;
}

Status ChangeSyncRoots(const std::function<Status(std::vector<SyncRootRecord>&)>& change) {
  auto folder = Folder();
  if (!folder) return fail(folder.error());
  fs::StateFileLock lock(*folder + "/syncroots.lock", true);
  if (!lock.held()) return fail(fmt::format("lock sync-root registry: {}", std::strerror(errno)));
  const std::string file = fileIn(*folder);
  auto roots = Read(file);
  if (!roots) return fail(roots.error());
  if (auto s = change(*roots); !s) return s;
  Forget();
  return Write(file, *roots);
}

std::optional<SyncRootRecord> RootOf(const std::vector<SyncRootRecord>& roots, const std::string& native) {
  const SyncRootRecord* best = RootIn(roots, native);
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace zx::platform::cfapi
