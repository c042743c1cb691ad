/*
 * Keeps a placeholder's cloud state as a CBOR record in an extended attribute. WriteCloudItem
 * tries the attribute first; only when the record does not fit does the identity go to a store
 * file, with a flag left in the record. Both ways of reading fetch the bytes through ReadAttribute
 * and share DecodeCloudItem, which looks in a process-wide cache before it parses. The functions
 * at the end derive sync state, size, attribute bits and reparse tag from a state and a stat,
 * without I/O. Nothing here takes CloudItemLock: that is left to the callers.
 */
#include "platform/win32/cloud_item.hpp"

#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fs/attributes_at.hpp"
#include "platform/fs/state_dir.hpp"
#include "platform/win32/file.hpp"

namespace zx::platform::win32 {
namespace {

constexpr const char* kAttr = kCloudItemAttribute;

// Whole nanoseconds, so that two writes within one second still differ: 2 s and 5 ns give
// 2000000005.
std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Built from device and inode, so it stays the same when the item is renamed. Device 5 with inode
// 0x100000002 gives "5-1-2". Identities already stored are found by this name, so a change of
// format would lose them.
std::string IdentityKey(const struct stat& st) {
  return fmt::format("{}-{}-{}", static_cast<std::uint32_t>(st.st_dev),
                     static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_ino) >> 32),
                     static_cast<std::uint32_t>(st.st_ino & 0xffffffffu));
}

Result<std::string> StorePath(const struct stat& st) {
  auto dir = fs::WindowsStateSubdir("cloud-identities");
  if (!dir) return fail(dir.error());
  return *dir + "/" + IdentityKey(st);
}

Result<struct stat> Fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fmt::format("stat: {}", std::strerror(errno)));
  return st;
}

// Writes the keys that FromRecord reads; the two must change together. With identity_in_store the
// identity is left out, which is what makes the record small enough.
nlohmann::json ToRecord(const CloudItem& item, bool identity_in_store) {
  nlohmann::json r;
  if (identity_in_store) {
    r["identity_in_store"] = true;
  } else {
    // A byte string, since a provider's bytes need not be the UTF-8 that a CBOR text string holds.
    r["identity"] = nlohmann::json::binary(std::vector<std::uint8_t>(item.identity.begin(), item.identity.end()));
  }
  // The number is what is saved on disk, so the values of OnDisk must not be renumbered.
  r["data"] = static_cast<int>(item.data);
  nlohmann::json ranges = nlohmann::json::array();
  for (const auto& range : item.ranges) ranges.push_back({range.offset, range.length});
  r["ranges"] = std::move(ranges);
  r["in_sync"] = item.in_sync;
  r["synced_size"] = item.synced_size;
  r["synced_mtime_ns"] = item.synced_mtime_ns;
  r["pin"] = item.pin;
  r["on_demand_population"] = item.on_demand_population;
  r["sync_root"] = item.sync_root;
  return r;
}

// A missing key takes its default, while a value of the wrong type makes the json library throw;
// DecodeCloudItem turns that into an error.
CloudItem FromRecord(const nlohmann::json& r) {
  CloudItem item;
  if (auto it = r.find("identity"); it != r.end() && it->is_binary()) {
    const auto& bytes = it->get_binary();
    item.identity.assign(bytes.begin(), bytes.end());
  }
  item.data = static_cast<OnDisk>(r.value("data", 0));
  for (const auto& range : r.value("ranges", nlohmann::json::array())) {
    item.ranges.push_back({range.at(0).get<std::int64_t>(), range.at(1).get<std::int64_t>()});
  }
  item.in_sync = r.value("in_sync", false);
  item.synced_size = r.value("synced_size", std::int64_t{0});
  item.synced_mtime_ns = r.value("synced_mtime_ns", std::int64_t{0});
  item.pin = r.value("pin", 0u);
  item.on_demand_population = r.value("on_demand_population", false);
  item.sync_root = r.value("sync_root", false);
  return item;
}

// 0, or the errno of the failed write.
int SetAttr(int fd, const std::vector<std::uint8_t>& value) {
  return ::fsetxattr(fd, kAttr, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

// Removes the identity that an earlier, larger record left in the store. Looked for first: an
// unlink locks the store's folder even when there is nothing to remove, which would make every
// write of every item wait in turn.
void DropStoredIdentity(const struct stat& st) {
  auto dir = fs::WindowsStateSubdirPath("cloud-identities");
  if (!dir) return;
  const std::string path = *dir + "/" + IdentityKey(st);
  if (::access(path.c_str(), F_OK) == 0) ::unlink(path.c_str());
}

// The errors that send WriteCloudItem to the store. ENOSPC belongs here because ext4 gives it when
// a value exceeds its attribute space, even on a disk with room left.
bool TooLarge(int err) { return err == ENOSPC || err == E2BIG || err == ERANGE; }

Status WriteStore(const std::string& path, const std::string& identity) {
  // Written aside and renamed over the old file, so a reader finds the old identity or the new
  // one, never part of one. The temporary name is the same for each write of an item, so writers
  // of one item must take turns.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(identity.data(), static_cast<std::streamsize>(identity.size()));
    if (!out.flush()) return fail(fmt::format("write {}", tmp));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return fail(fmt::format("rename {}: {}", tmp, ec.message()));
  return {};
}

}  // namespace

// A size of 0 asks only for the value's length, so nothing is copied. Any failure, a missing item
// included, reads as no state.
bool HasCloudItem(const std::string& native) { return ::lgetxattr(native.c_str(), kAttr, nullptr, 0) >= 0; }

namespace {

// The state from the attribute's bytes; `statOf()` gives the status of the item, whose identity
// may sit in the store.
// Decoding a record is the costly part of reading a state, and the same bytes always decode to
// the same state, apart from an identity kept in the store: the states of the records decoded
// last are kept by their bytes (a walk reads each item's state from its folder and then again
// through a handle).
class DecodedStates {
 public:
  std::optional<CloudItem> Find(const std::vector<std::uint8_t>& value) {
    const std::string_view key = Key(value);
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    auto it = shard.states.find(key);
    if (it == shard.states.end()) return std::nullopt;
    // Copied while the lock is held, because another thread's Keep may clear the shard as soon as
    // it is released.
    return it->second;
  }
  void Keep(const std::vector<std::uint8_t>& value, const CloudItem& item) {
    const std::string_view key = Key(value);
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    // A shard holds up to 4096 / 64 = 64 states and is emptied when it is full. That bounds the
    // memory without tracking use; a dropped state is just decoded again.
    if (shard.states.size() >= kKept / kShards) shard.states.clear();
    shard.states.emplace(std::string(key), item);
  }

 private:
  // The threads of a walk read states at once: each shard has a lock of its own.
  static constexpr std::size_t kKept = 4096, kShards = 64;
  // is_transparent, with std::equal_to<>, lets find() take the string_view itself, so a lookup
  // copies no record bytes into a std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, CloudItem, Hash, std::equal_to<>> states;  // guarded by mu
  };
  static std::string_view Key(const std::vector<std::uint8_t>& value) {
    return {reinterpret_cast<const char*>(value.data()), value.size()};
  }
  Shard& ShardOf(std::string_view key) { return shards_[Hash{}(key) % kShards]; }
  std::array<Shard, kShards> shards_;
};

// Never destroyed: threads that outlive main (a server's connections) still read states while
// the program exits.
DecodedStates& Decoded() {
  static auto* states = new DecodedStates;
  return *states;
}

// `fromStore` tells whether the identity came from the store.
template <typename StatOf>
Result<std::optional<CloudItem>> DecodeCloudItem(const std::vector<std::uint8_t>& value, StatOf statOf,
                                                 bool* fromStore = nullptr) {
  if (fromStore != nullptr) *fromStore = false;
  // A hit may leave fromStore false, since only records that carry their own identity are ever
  // kept.
  if (auto known = Decoded().Find(value)) return std::optional<CloudItem>(std::move(*known));
  // Strict, so bytes left over after the record count as damage; with exceptions off, bad input
  // comes back as a discarded value.
  nlohmann::json record = nlohmann::json::from_cbor(value, true, false);
  if (record.is_discarded() || !record.is_object()) return fail("read cloud state: damaged record");
  CloudItem item;
  try {
    item = FromRecord(record);
  } catch (const nlohmann::json::exception&) {
    return fail("read cloud state: damaged record");
  }
  const bool inStore = record.value("identity_in_store", false);
  if (fromStore != nullptr) *fromStore = inStore;
  // A record whose identity is in the store does not contain it, so two items with equal bytes may
  // have different identities. Keeping such a state would give one item the other's identity.
  if (!inStore) Decoded().Keep(value, item);
  if (inStore) {
    // Asked for only here, so that a record with its identity inside costs no extra stat.
    Result<struct stat> st = statOf();
    if (!st) return fail(st.error());
    auto path = StorePath(*st);
    if (!path) return fail(path.error());
    std::ifstream in(*path, std::ios::binary);
    // The record promises an identity, so a missing file is an error and not an empty identity.
    if (!in) return fail(fmt::format("read cloud identity {}: missing", *path));
    item.identity.assign(std::istreambuf_iterator<char>(in), {});
  }
  return std::optional<CloudItem>(std::move(item));
}

// Reads the attribute with `get(buffer, size)` (getxattr's contract), growing the buffer as the
// attribute needs; none when the item has no state.
template <typename Get>
Result<std::optional<std::vector<std::uint8_t>>> ReadAttribute(Get get) {
  // A first guess that lets a small record be read with a single call.
  std::vector<std::uint8_t> value(512);
  for (;;) {
    auto n = get(value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return std::optional(std::move(value));
    }
    // A file system without extended attributes cannot hold a state, so its items count as plain.
    if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::vector<std::uint8_t>>();
    if (errno != ERANGE) return fail(fmt::format("read cloud state: {}", std::strerror(errno)));
    auto size = get(nullptr, 0);
    if (size < 0) return fail(fmt::format("read cloud state: {}", std::strerror(errno)));
    // The loop reads again because the attribute may have grown since its size was asked. The
    // extra byte keeps the size above 0, with which getxattr would return a length and no data.
    value.resize(static_cast<std::size_t>(size) + 1);
  }
}

}  // namespace

Result<std::optional<CloudItem>> ReadCloudItem(int fd) { return ReadCloudItem(fd, nullptr); }

Result<std::optional<CloudItem>> ReadCloudItem(int fd, bool* fromStore) {
  auto value = ReadAttribute([fd](void* buf, std::size_t size) { return ::fgetxattr(fd, kAttr, buf, size); });
  if (!value) return fail(value.error());
  if (!*value) return std::optional<CloudItem>();
  return DecodeCloudItem(**value, [fd] { return Fstat(fd); }, fromStore);
}

Result<std::optional<CloudItem>> ReadCloudItemAt(int dirfd, const std::string& folder, const std::string& name,
                                                 const struct stat& st) {
  auto value = ReadAttribute(
      [&](void* buf, std::size_t size) { return fs::GetAttributeAt(dirfd, folder, name, kAttr, buf, size); });
  if (!value) return fail(value.error());
  if (!*value) return std::optional<CloudItem>();
  // The caller's status serves for the store key, so the entry is not opened even when its
  // identity is in the store.
  return DecodeCloudItem(**value, [&st]() -> Result<struct stat> { return st; });
}

Status WriteCloudItem(int fd, const CloudItem& item) {
  auto st = Fstat(fd);
  if (!st) return fail(st.error());
  const std::vector<std::uint8_t> record = nlohmann::json::to_cbor(ToRecord(item, false));
  int err = SetAttr(fd, record);
  if (err == 0) {
    // Only after the new record is in place: until then the old one may still point to the stored
    // identity.
    DropStoredIdentity(*st);
    // A state is mostly read again soon after it is written (a new placeholder's pin state).
    Decoded().Keep(record, item);
    return {};
  }
  if (!TooLarge(err)) return fail(fmt::format("write cloud state: {}", std::strerror(err)));
  auto path = StorePath(*st);
  if (!path) return fail(path.error());
  // The identity goes first, so that the record never points to a store file not yet written.
  if (auto s = WriteStore(*path, item.identity); !s) return s;
  err = SetAttr(fd, nlohmann::json::to_cbor(ToRecord(item, true)));
  if (err != 0) return fail(fmt::format("write cloud state: {}", std::strerror(err)));
  return {};
}

Status RemoveCloudItem(int fd) {
  // ENODATA means there was no state, so removing twice succeeds.
  if (::fremovexattr(fd, kAttr) != 0 && errno != ENODATA) {
    return fail(fmt::format("remove cloud state: {}", std::strerror(errno)));
  }
  if (auto st = Fstat(fd)) DropStoredIdentity(*st);
  return {};
}

// flock belongs to the open file, not to the object: duplicates of one descriptor share the lock,
// and the first of two CloudItemLocks on it to be destroyed releases it for both.
CloudItemLock::CloudItemLock(int fd, bool exclusive) {
  int rc = 0;
  // A signal may interrupt the wait, which is then taken up again. Any other error leaves fd_ at
  // -1, so Held() is false and the destructor unlocks nothing.
  do rc = ::flock(fd, exclusive ? LOCK_EX : LOCK_SH);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) fd_ = fd;
}

CloudItemLock::~CloudItemLock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

bool InSyncNow(const CloudItem& item, const struct stat& st) {
  if (!item.in_sync) return false;
  // A folder's time moves whenever an entry is added or removed, so for folders the flag alone
  // decides.
  if (S_ISDIR(st.st_mode)) return true;
  return item.synced_size == st.st_size && item.synced_mtime_ns == MtimeNs(st);
}

// The baseline is taken even when in_sync is false; InSyncNow does not look at it then.
void MarkSynced(CloudItem& item, const struct stat& st, bool in_sync) {
  item.in_sync = in_sync;
  item.synced_size = st.st_size;
  item.synced_mtime_ns = MtimeNs(st);
}

std::int64_t OnDiskBytes(const CloudItem& item, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return 0;
  switch (item.data) {
    case OnDisk::kAll: return st.st_size;
    case OnDisk::kNone: return 0;
    case OnDisk::kPart: break;
  }
  std::int64_t total = 0;
  for (const auto& r : item.ranges) {
    // Ranges are cut at the file's present end: with size 10, {0, 4} and {8, 8} count 4 + 2 = 6,
    // and a range past the end counts nothing. Overlapping ranges would be counted twice.
    std::int64_t end = std::min<std::int64_t>(r.offset + r.length, st.st_size);
    if (end > r.offset) total += end - r.offset;
  }
  return total;
}

DWORD CloudAttributes(const CloudItem& item, const struct stat& st) {
  DWORD a = FILE_ATTRIBUTE_REPARSE_POINT;
  if (S_ISDIR(st.st_mode)) {
    if (item.on_demand_population) a |= FILE_ATTRIBUTE_RECALL_ON_OPEN;
  } else if (item.data != OnDisk::kAll && st.st_size > 0) {
    a |= FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_SPARSE_FILE;
    // Offline only when no byte is on disk: a kPart file of size 10 with range {0, 4} shows the
    // recall bits without it.
    if (OnDiskBytes(item, st) == 0) a |= FILE_ATTRIBUTE_OFFLINE;
  }
  // Any other pin value sets neither bit.
  if (item.pin == 1) a |= FILE_ATTRIBUTE_PINNED;
  if (item.pin == 2) a |= FILE_ATTRIBUTE_UNPINNED;
  return a;
}

DWORD CloudReparseTag(const CloudItem& item, const struct stat& st) {
  DWORD tag = IO_REPARSE_TAG_CLOUD;
  // Worked out from the present stat, so an edit of the file drops the bit although its record
  // still says in_sync.
  if (InSyncNow(item, st)) tag |= kCloudTagInSync;
  if (item.sync_root) tag |= kCloudTagSyncRoot;
  return tag;
}

}  // namespace zx::platform::win32
