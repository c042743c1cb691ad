#include "common/kv/store.hpp"

#include <lmdb.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/close_on_exec.hpp"
#include "common/kv/file_hold.hpp"
#include "common/kv/mapped_pages.hpp"

namespace zx::kv {
namespace {

Error LmdbError(std::string_view op, int rc) {
  std::string text = fmt::format("{}: {}", op, mdb_strerror(rc));
  if (rc == MDB_MAP_FULL) return Error(kErrMapFull, std::move(text));
  return Error(std::move(text));
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

Error BucketNotFound(std::string_view name) {
  return Error(kErrBucketNotFound, fmt::format("{}: {}", kErrBucketNotFound.text, name));
}

}  // namespace

// --- the open store ---------------------------------------------------------------------------

struct Store::Impl {
  std::string path;
  Options options;
  detail::FileHold hold;
  MDB_env* env = nullptr;
  MDB_dbi main_dbi = 0;

  // Lock order: mu, then LMDB's writer lock, then names_mu; names_mu is never held across a
  // call into LMDB that can wait.
  std::mutex mu;
  std::condition_variable cv;
  enum class State { open, closing, closed } state = State::open;
  std::vector<std::thread::id> txn_threads;  // one entry per open transaction
  std::size_t map_size = 0;
  std::atomic<bool> grow_pending{false};
  std::vector<detail::MappedRange> mapped;
  std::size_t ended_since_release = 0;  // transactions

  std::mutex names_mu;
  // Handles of the buckets of the latest committed state. Handles are never closed while
  // the store is open, so no transaction can see one go away under it.
  std::map<std::string, MDB_dbi, std::less<>> buckets;
  // Deleted buckets whose records are still in the file, emptied; they count as absent and
  // are removed from the file when a read-write transaction begins alone.
  std::set<std::string, std::less<>> doomed;

  ~Impl() {
    if (env != nullptr) mdb_env_close(env);
  }

  // Both under mu, with no transaction open.
  void GrowIfNeeded();
  // Where the map lies: after opening and after each growth, under mu with no transaction open.
  void FindMap();
  void PurgeDoomed();
  Status OpenAllBuckets();
  void EndTx(std::thread::id thread);
};

Status Store::Impl::OpenAllBuckets() {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn); rc != 0) return fail(LmdbError("mdb_txn_begin", rc));
  int rc = mdb_dbi_open(txn, nullptr, 0, &main_dbi);
  MDB_cursor* cur = nullptr;
  if (rc == 0) rc = mdb_cursor_open(txn, main_dbi, &cur);
  std::vector<std::string> names;
  std::map<std::string, MDB_dbi, std::less<>> opened;
  if (rc == 0) {
    MDB_val k, v;
    for (int c = mdb_cursor_get(cur, &k, &v, MDB_FIRST); c == 0; c = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      names.emplace_back(View(k));
    }
    mdb_cursor_close(cur);
  }
  for (const auto& name : names) {
    if (rc != 0) break;
    MDB_dbi dbi = 0;
    // A plain key of the main database is no bucket; nothing this layer writes makes one.
    int r = mdb_dbi_open(txn, name.c_str(), 0, &dbi);
    if (r == 0) opened.emplace(name, dbi);
    else if (r != MDB_INCOMPATIBLE) rc = r;
  }
  if (rc != 0) {
    mdb_txn_abort(txn);
    return fail(LmdbError("open buckets", rc));
  }
  // Committing a read-only transaction is what makes the handles it opened shared.
  if (int c = mdb_txn_commit(txn); c != 0) return fail(LmdbError("open buckets", c));
  std::lock_guard guard(names_mu);
  buckets = std::move(opened);
  return {};
}

void Store::Impl::GrowIfNeeded() {
  MDB_envinfo info{};
  MDB_stat st{};
  if (mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &st) != 0) return;
  std::size_t used = (info.me_last_pgno + 1) * static_cast<std::size_t>(st.ms_psize);
  std::size_t size = std::max(map_size, info.me_mapsize);
  if (!grow_pending && used <= size / 2) return;
  std::size_t next = size * 2;
  while (used > next / 2) next *= 2;
  if (mdb_env_set_mapsize(env, next) == 0) {
    map_size = next;
    grow_pending = false;
  }
  FindMap();
}

void Store::Impl::FindMap() {
  int fd = -1;
  mapped = mdb_env_get_fd(env, &fd) == 0 ? detail::FindMappings(fd) : std::vector<detail::MappedRange>{};
}

void Store::Impl::PurgeDoomed() {
  std::vector<std::pair<std::string, std::optional<MDB_dbi>>> targets;
  {
    std::lock_guard names(names_mu);
    for (const auto& name : doomed) {
      auto it = buckets.find(name);
      targets.emplace_back(name, it == buckets.end() ? std::nullopt : std::optional<MDB_dbi>(it->second));
    }
  }
  if (targets.empty()) return;
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) return;
  std::vector<std::string> dropped;
  for (const auto& [name, dbi] : targets) {
    // Closes the handle at once; safe because no other transaction of this process is open.
    if (dbi && mdb_drop(txn, *dbi, 1) != 0) break;
    dropped.push_back(name);
  }
  if (mdb_txn_commit(txn) == 0) {
    std::lock_guard names(names_mu);
    for (const auto& name : dropped) {
      doomed.erase(name);
      buckets.erase(name);
    }
    return;
  }
  // The records are still in the file: open them again and keep them doomed.
  (void)OpenAllBuckets();
}

// A burst of writes, or a read of a large folder, brings much of the file into the map (see
// ReleaseMemory): letting go every so many transactions keeps what the program holds of it near
// what the latest of them touched, at the cost of mapping the few pages that every transaction
// reads (the tree's top) once again. Under mu, which a Close waits for before the map goes.
void Store::Impl::EndTx(std::thread::id thread) {
  constexpr std::size_t kReleaseAfterTransactions = 64;
  {
    std::lock_guard lock(mu);
    auto it = std::find(txn_threads.begin(), txn_threads.end(), thread);
    if (it != txn_threads.end()) txn_threads.erase(it);
    if (++ended_since_release >= kReleaseAfterTransactions && state != State::closed) {
      ended_since_release = 0;
      detail::ReleasePages(mapped);
    }
  }
  cv.notify_all();
}

// --- transactions -----------------------------------------------------------------------------

struct detail::TxState {
  Store::Impl* store = nullptr;
  MDB_txn* txn = nullptr;
  bool writable = false;
  std::thread::id thread;
  // Bucket changes of this transaction, applied to the store's view when it commits.
  std::map<std::string, MDB_dbi, std::less<>> created;
  std::set<std::string, std::less<>> deleted;
  std::set<std::string, std::less<>> undeleted;  // doomed ones this transaction made again

  Status CheckOpen() const {
    if (txn == nullptr) return fail(kErrTxClosed);
    return {};
  }
  Status CheckWritable() const {
    if (txn == nullptr) return fail(kErrTxClosed);
    if (!writable) return fail(kErrTxNotWritable);
    return {};
  }
  Status Check(std::string_view op, int rc) {
    if (rc == 0) return {};
    if (rc == MDB_MAP_FULL) store->grow_pending = true;
    return fail(LmdbError(op, rc));
  }
  // The bucket's handle as this transaction sees it, or none.
  std::optional<MDB_dbi> Find(std::string_view name) {
    if (deleted.contains(name)) return std::nullopt;
    if (auto it = created.find(name); it != created.end()) return it->second;
    std::optional<MDB_dbi> dbi;
    {
      std::lock_guard lock(store->names_mu);
      if (store->doomed.contains(name) && !undeleted.contains(name)) return std::nullopt;
      auto it = store->buckets.find(name);
      if (it == store->buckets.end()) return std::nullopt;
      dbi = it->second;
    }
    // A bucket made after this transaction began is not part of its snapshot.
    unsigned flags = 0;
    if (mdb_dbi_flags(txn, *dbi, &flags) != 0) return std::nullopt;
    return dbi;
  }
  void End() {
    txn = nullptr;
    store->EndTx(thread);
  }
};

Tx::Tx(std::unique_ptr<detail::TxState> state) : state_(std::move(state)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    (void)Rollback();
    state_ = std::move(other.state_);
  }
  return *this;
}
Tx::~Tx() { (void)Rollback(); }

bool Tx::writable() const { return state_ && state_->writable; }
bool Tx::open() const { return state_ && state_->txn != nullptr; }

Result<Bucket> Tx::GetBucket(std::string_view name) {
  if (!state_) return fail(kErrTxClosed);
  if (auto s = state_->CheckOpen(); !s) return fail(s.error());
  auto dbi = state_->Find(name);
  if (!dbi) return fail(BucketNotFound(name));
  return Bucket(state_.get(), *dbi, std::string(name));
}

Result<Bucket> Tx::CreateBucket(std::string_view name) {
  if (!state_) return fail(kErrTxClosed);
  auto& s = *state_;
  if (auto c = s.CheckWritable(); !c) return fail(c.error());
  if (name.empty()) return fail(kErrBucketNameRequired);
  if (s.Find(name)) return fail(Error(kErrBucketExists, fmt::format("{}: {}", kErrBucketExists.text, name)));
  std::string key(name);
  // Deleted earlier (by this transaction, or by one whose record is still in the file): the
  // record is there and empty, so it simply counts again.
  s.deleted.erase(key);
  std::optional<MDB_dbi> existing;
  if (auto it = s.created.find(key); it != s.created.end()) {
    existing = it->second;
  } else {
    std::lock_guard lock(s.store->names_mu);
    if (auto it = s.store->buckets.find(key); it != s.store->buckets.end()) {
      existing = it->second;
      if (s.store->doomed.contains(key)) s.undeleted.insert(key);
    }
  }
  if (existing) return Bucket(&s, *existing, key);
  // Only read-write transactions open handles after the store is open, and only one of them
  // runs at a time: LMDB needs the opening of handles serialised that way.
  MDB_dbi dbi = 0;
  if (auto c = s.Check("mdb_dbi_open", mdb_dbi_open(s.txn, key.c_str(), MDB_CREATE, &dbi)); !c) return fail(c.error());
  s.created.emplace(key, dbi);
  return Bucket(&s, dbi, key);
}

Result<Bucket> Tx::CreateBucketIfNotExists(std::string_view name) {
  if (!state_) return fail(kErrTxClosed);
  if (auto c = state_->CheckWritable(); !c) return fail(c.error());
  if (auto dbi = state_->Find(name)) return Bucket(state_.get(), *dbi, std::string(name));
  return CreateBucket(name);
}

Status Tx::DeleteBucket(std::string_view name) {
  if (!state_) return fail(kErrTxClosed);
  auto& s = *state_;
  if (auto c = s.CheckWritable(); !c) return c;
  auto dbi = s.Find(name);
  if (!dbi) return fail(BucketNotFound(name));
  // Emptied now, removed from the file later: other transactions may be reading it.
  if (auto c = s.Check("mdb_drop", mdb_drop(s.txn, *dbi, 0)); !c) return c;
  std::string key(name);
  s.undeleted.erase(key);
  s.deleted.insert(key);
  return {};
}

Status Tx::Commit() {
  if (!state_ || state_->txn == nullptr) return fail(kErrTxClosed);
  auto& s = *state_;
  if (!s.writable) {
    mdb_txn_abort(s.txn);
    s.End();
    return {};
  }
  int rc = mdb_txn_commit(s.txn);
  if (rc == 0) {
    std::lock_guard lock(s.store->names_mu);
    for (auto& [name, dbi] : s.created) s.store->buckets.insert_or_assign(name, dbi);
    for (const auto& name : s.undeleted) s.store->doomed.erase(name);
    for (const auto& name : s.deleted) s.store->doomed.insert(name);
  } else if (rc == MDB_MAP_FULL) {
    s.store->grow_pending = true;
  }
  s.End();
  if (rc != 0) return fail(LmdbError("mdb_txn_commit", rc));
  return {};
}

Status Tx::Rollback() {
  if (!state_ || state_->txn == nullptr) return {};
  mdb_txn_abort(state_->txn);
  state_->End();
  return {};
}

// --- buckets ----------------------------------------------------------------------------------

Result<std::optional<std::string_view>> Bucket::Get(std::string_view key) const {
  if (auto c = tx_->CheckOpen(); !c) return fail(c.error());
  MDB_val k = Val(key), v{};
  int rc = mdb_get(tx_->txn, dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (auto c = tx_->Check("mdb_get", rc); !c) return fail(c.error());
  return std::optional<std::string_view>(View(v));
}

Status Bucket::Put(std::string_view key, std::string_view value) {
  if (auto c = tx_->CheckWritable(); !c) return c;
  MDB_val k = Val(key), v = Val(value);
  return tx_->Check("mdb_put", mdb_put(tx_->txn, dbi_, &k, &v, 0));
}

Status Bucket::Delete(std::string_view key) {
  if (auto c = tx_->CheckWritable(); !c) return c;
  MDB_val k = Val(key);
  int rc = mdb_del(tx_->txn, dbi_, &k, nullptr);
  if (rc == MDB_NOTFOUND) return {};
  return tx_->Check("mdb_del", rc);
}

Status Bucket::Clear() {
  if (auto c = tx_->CheckWritable(); !c) return c;
  return tx_->Check("mdb_drop", mdb_drop(tx_->txn, dbi_, 0));
}

Status Bucket::ForEach(const std::function<Status(std::string_view, std::string_view)>& fn) const {
  if (auto c = tx_->CheckOpen(); !c) return c;
  MDB_cursor* cur = nullptr;
  if (auto c = tx_->Check("mdb_cursor_open", mdb_cursor_open(tx_->txn, dbi_, &cur)); !c) return c;
  struct Closer {
    MDB_cursor* c;
    ~Closer() { mdb_cursor_close(c); }
  } closer{cur};
  MDB_val k{}, v{};
  int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    if (auto s = fn(View(k), View(v)); !s) return s;
  }
  if (rc == MDB_NOTFOUND) return {};
  return tx_->Check("mdb_cursor_get", rc);
}

Result<std::size_t> Bucket::Size() const {
  if (auto c = tx_->CheckOpen(); !c) return fail(c.error());
  MDB_stat st{};
  if (auto c = tx_->Check("mdb_stat", mdb_stat(tx_->txn, dbi_, &st)); !c) return fail(c.error());
  return static_cast<std::size_t>(st.ms_entries);
}

// --- the store --------------------------------------------------------------------------------

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() { (void)Close(); }

const std::string& Store::path() const { return impl_->path; }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const Options& options) {
  auto hold = detail::FileHold::Acquire(path, options.file_mode);
  if (!hold) return fail(hold.error());
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->options = options;
  impl->hold = std::move(*hold);
  impl->map_size = options.map_size;
  auto failed = [&](std::string_view op, int rc) { return fail(LmdbError(op, rc).wrap(path)); };
  if (int rc = mdb_env_create(&impl->env); rc != 0) {
    impl->env = nullptr;
    return failed("mdb_env_create", rc);
  }
  if (int rc = mdb_env_set_maxdbs(impl->env, options.max_buckets); rc != 0) return failed("mdb_env_set_maxdbs", rc);
  if (int rc = mdb_env_set_mapsize(impl->env, options.map_size); rc != 0) return failed("mdb_env_set_mapsize", rc);
  if (int rc = mdb_env_open(impl->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, options.file_mode); rc != 0) {
    return failed("mdb_env_open", rc);
  }
  // LMDB leaves its data file open across exec on purpose; no program we start is to hold it.
  if (mdb_filehandle_t fd; mdb_env_get_fd(impl->env, &fd) == 0) SetCloseOnExec(fd);
  if (auto s = impl->OpenAllBuckets(); !s) return fail(s.error().wrap(path));
  impl->FindMap();
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Result<Tx> Store::Begin(bool writable) {
  auto& st = *impl_;
  auto thread = std::this_thread::get_id();
  {
    std::lock_guard lock(st.mu);
    if (st.state != Impl::State::open) return fail(kErrStoreClosed);
    if (writable && st.txn_threads.empty()) {
      st.GrowIfNeeded();
      st.PurgeDoomed();
    }
    st.txn_threads.push_back(thread);
  }
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(st.env, nullptr, writable ? 0 : MDB_RDONLY, &txn);
  if (rc != 0) {
    st.EndTx(thread);
    return fail(LmdbError("mdb_txn_begin", rc));
  }
  auto state = std::make_unique<detail::TxState>();
  state->store = &st;
  state->txn = txn;
  state->writable = writable;
  state->thread = thread;
  return Tx(std::move(state));
}

// A read through the map brings in the page it reads and, as the kernel maps pages around a
// fault, most of those beside it that the file's writes left in the page cache; and a commit
// writes every page it changes afresh elsewhere in the file. Over a burst of writes the part of
// the file that the program holds thus grows to the whole file, though each transaction reads
// only a few pages of it. The map is shared and read-only: letting go of its pages loses nothing,
// and the next read of one maps it again from the page cache. Under mu, so that the map cannot
// move meanwhile.
void Store::ReleaseMemory() {
  auto& st = *impl_;
  std::lock_guard lock(st.mu);
  if (st.state == Impl::State::closed) return;
  detail::ReleasePages(st.mapped);
}

Status Store::Close() {
  auto& st = *impl_;
  std::unique_lock lock(st.mu);
  if (st.state == Impl::State::closed) return {};
  if (std::find(st.txn_threads.begin(), st.txn_threads.end(), std::this_thread::get_id()) != st.txn_threads.end()) {
    return fail(kErrTxOpenOnThisThread);
  }
  if (st.state == Impl::State::closing) {
    st.cv.wait(lock, [&] { return st.state == Impl::State::closed; });
    return {};
  }
  st.state = Impl::State::closing;
  st.cv.wait(lock, [&] { return st.txn_threads.empty(); });
  st.PurgeDoomed();
  mdb_env_close(st.env);
  st.env = nullptr;
  {
    std::lock_guard names(st.names_mu);
    st.buckets.clear();
  }
  st.hold.Release();
  st.state = Impl::State::closed;
  lock.unlock();
  st.cv.notify_all();
  return {};
}

}  // namespace zx::kv
