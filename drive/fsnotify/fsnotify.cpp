/*
 * Each watched folder has its own thread, which waits for directory changes, translates one read's
 * records into notices and sends them to a queue shared by all watches. The mutex guards the map
 * of watches and the closed flag; readers never take it. Ending a watch first takes it out of the
 * map under the lock, then stops and joins its reader outside the lock, so a slow reader does not
 * block other callers. The queue is closed only after the readers taken from the map have been
 * joined.
 */
#include "drive/fsnotify/fsnotify.hpp"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "platform/dirchanges/dirchanges.hpp"
#include "platform/fs/paths.hpp"

namespace zx::fsnotify {

namespace dc = platform::dirchanges;
namespace pfs = platform::fs;

std::string_view OpName(Op op) {
  switch (op) {
    case Op::Create: return "CREATE";
    case Op::Write: return "WRITE";
    case Op::Remove: return "REMOVE";
    case Op::Rename: return "RENAME";
  }
  return "";
}

namespace {

// One watched tree and the task that reads it.
struct TreeWatch {
  std::unique_ptr<dc::Watch> watch;
  CancelFunc cancel;
  std::thread reader;
};

// Turns the records of one read into events: a rename's old name is followed by its new name.
class Translator {
 public:
  explicit Translator(std::string folder) : folder_(std::move(folder)), sep_(pfs::IsNativePath(folder_) ? '/' : '\\') {}

  Notices Translate(std::vector<dc::Record>& records) const {
    Notices out;
    out.reserve(records.size());
    // The old path of a rename still waiting for its new name; empty means none is waiting. Old
    // name a, then new name b gives one Rename; old name a, then Added c gives Remove a, Create c.
    std::string old_name;
    for (auto& r : records) {
      if (!old_name.empty() && r.action != dc::Action::RenamedNewName) {
        out.emplace_back(Event{std::move(old_name), Op::Remove, {}});
        // A moved-from string has no guaranteed value, and emptiness is the flag here, so it must
        // be cleared.
        old_name.clear();
      }
      switch (r.action) {
        case dc::Action::Added: out.emplace_back(Event{Full(r.name), Op::Create, {}}); break;
        case dc::Action::Removed: out.emplace_back(Event{Full(r.name), Op::Remove, {}}); break;
        case dc::Action::Modified: out.emplace_back(Event{Full(r.name), Op::Write, {}}); break;
        case dc::Action::RenamedOldName: old_name = Full(r.name); break;
        case dc::Action::RenamedNewName:
          out.emplace_back(old_name.empty() ? Event{Full(r.name), Op::Create, {}}
                                            : Event{Full(r.name), Op::Rename, std::move(old_name)});
          old_name.clear();
          break;
      }
    }
    // Nothing is carried over to the next read: a rename split across two reads comes out as a
    // Remove, then a Create.
    if (!old_name.empty()) out.emplace_back(Event{std::move(old_name), Op::Remove, {}});
    return out;
  }

 private:
  std::string Full(std::string_view rel) const {
    std::string out;
    out.reserve(folder_.size() + 1 + rel.size());
    out.append(folder_);
    // A folder that already ends in the separator, such as C:\, gets no second one.
    if (out.empty() || out.back() != sep_) out.push_back(sep_);
    out.append(rel);
    return out;
  }

  // Must stay declared before sep_, whose initializer reads it.
  std::string folder_;
  char sep_;
};

void ReadTree(dc::Watch& watch, const Context& ctx, Channel<Notices>& events) {
  Translator translator(watch.folder());
  for (;;) {
    auto changes = watch.Read(ctx);
    if (!changes) {
      // A reader that was told to stop ends silently; for another failure the error is the last
      // notice it sends.
      if (!ctx.done() && !changes.error().is(dc::kErrWatchClosed)) (void)events.send(Notices{changes.error()}, ctx);
      return;
    }
    // On overflow the read yields just the error, and the loop goes on reading.
    Notices notices = changes->overflow ? Notices{Error(ErrEventOverflow)} : translator.Translate(changes->records);
    if (notices.empty()) continue;
    if (!events.send(std::move(notices), ctx)) return;
  }
}

}  // namespace

struct Watcher::Impl {
  explicit Impl(std::size_t capacity) : events(capacity) {}

  std::mutex mu;
  bool closed = false;
  std::map<std::string, std::unique_ptr<TreeWatch>> watches;  // by cleaned folder path
  Channel<Notices> events;

  static void End(TreeWatch& w) {
    // Cancelling comes before the join, since the reader may be waiting in a read or on a full
    // queue. The join must finish before the TreeWatch is destroyed: the thread uses the watch
    // through a raw pointer.
    w.cancel();
    w.watch->Close();
    if (w.reader.joinable()) w.reader.join();
  }
};

Watcher::Watcher(std::size_t capacity) : impl_(std::make_unique<Impl>(capacity)) {}

Watcher::~Watcher() { Close(); }

Status Watcher::Add(std::string_view folder) {
  // Cleaning lets different spellings of one folder share a key; Remove must do the same to find
  // it.
  std::string key = pfs::Clean(folder);
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return fail(ErrClosed);
  if (impl_->watches.contains(key)) return {};
  auto watch = dc::Watch::Open(key);
  if (!watch) return fail(watch.error());
  auto [ctx, cancel] = with_cancel(Context::background());
  auto w = std::make_unique<TreeWatch>(TreeWatch{std::move(*watch), cancel, {}});
  w->reader = std::thread([watch = w->watch.get(), ctx = ctx, events = &impl_->events] {
    ReadTree(*watch, ctx, *events);
  });
  impl_->watches.emplace(std::move(key), std::move(w));
  return {};
}

Status Watcher::Remove(std::string_view folder) {
  std::unique_ptr<TreeWatch> w;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->watches.find(pfs::Clean(folder));
    if (it == impl_->watches.end()) {
      return fail(Error(ErrNonExistentWatch, std::string(ErrNonExistentWatch.text) + ": " + std::string(folder)));
    }
    w = std::move(it->second);
    impl_->watches.erase(it);
  }
  Impl::End(*w);
  return {};
}

void Watcher::Close() {
  std::map<std::string, std::unique_ptr<TreeWatch>> watches;
  {
    std::lock_guard lock(impl_->mu);
    // A second caller returns at once, even while the first is still joining readers.
    if (impl_->closed) return;
    impl_->closed = true;
    watches.swap(impl_->watches);
  }
  for (auto& [folder, w] : watches) Impl::End(*w);
  impl_->events.close();
}

Channel<Notices>& Watcher::Events() { return impl_->events; }

}  // namespace zx::fsnotify
