/*
 * Builds the server's parts in a fixed order, links them by callbacks and, when a state file is
 * named, replays the recorded requests through the ordinary handlers before it records new ones.
 * From then on a request passes through one wrapper, which runs the handler, queues a record if
 * the method changes state and holds the answer back until that record is written. The HTTP side's
 * state takes another path: it is saved whole and loaded before the replay. The order of the steps
 * matters, since later ones use what earlier ones made.
 */
#include "standins/collection_server/stand_in.hpp"

#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "standins/collection_server/blocks_handlers.hpp"
#include "standins/collection_server/collection_store.hpp"
#include "standins/collection_server/entries_handlers.hpp"
#include "standins/collection_server/request_clock.hpp"
#include "standins/collection_server/server.hpp"
#include "standins/collection_server/state_journal.hpp"
#include "proto/collections.pb.h"

namespace zx::collserver {
namespace {

namespace pb = ::collection;

// The methods whose handlers change nothing that outlives a connection (a subscription ends
// with it), which the journal leaves out. Any other method is recorded.
bool changesState(int method) {
  // A method missing here is recorded, which costs a write and a replay; one that changes state
  // but is listed here would lose its changes at the next restart.
  static const std::set<int> reads = {
      pb::ROOT_INFO,      pb::SUBSCRIBE,         pb::FETCH_FILE,      pb::FETCH_DIR,
      pb::DOWNLOAD_BLOCK, pb::PERMISSIONS,       pb::KEY_HISTORY,     pb::FETCH_SHARES,
      pb::LIST_USERS,     pb::DEFAULT_COLLECTION_ID, pb::FETCH_LINK,  pb::READ_LOG,
      pb::GROUPS,         pb::GROUP_PERMISSIONS, pb::ADMIN_GROUP_INFO, pb::SNAPSHOT,
      pb::SUBSCRIBE_LOGS, pb::FETCH_DELETED,     pb::FILE_HISTORY,    pb::LIST_LINKS,
      pb::ACL_REPORT,     pb::BULK_PERMISSIONS,  pb::GET_COLLECTION_ATTRIBUTES, pb::ACL_TREE,
      pb::ACL_KEY_HISTORY, pb::FIND_LINKS,       pb::DOWNLOAD_BLOCKS, pb::DOWNLOAD_BLOCKS_DIRECT,
      pb::FETCH_DIR_ENTRIES, pb::SYNC_RULES,     pb::SUBSCRIBE_ALL,   pb::SYNC_RULE_TREE,
      pb::FETCH_FILE_BLOCKS};
  return !reads.contains(method);
}

// Keeps what a replay needs to call the handler again. The time is stored as a plain count of the
// clock's ticks, which RestoreAndRecord turns back with Clock::duration, so both places must use
// the same unit.
StateJournal::Record recordOf(const RequestContext& ctx, Clock::time_point at) {
  return StateJournal::Record{at.time_since_epoch().count(), ctx.userID, ctx.deviceID, ctx.exportUsers,
                              ctx.envelope.SerializeAsString(), ctx.request.SerializeAsString()};
}

}  // namespace

// Defaulted here because the unique_ptr members need complete types, which the header only
// declares forward.
StandIn::StandIn() = default;

// A step that fails returns its error, and the half-built object is destroyed on the way out; Stop
// skips the parts that are still null.
Result<std::unique_ptr<StandIn>> StandIn::Start(std::shared_ptr<KeyDirectory> keys, StandInOptions options) {
  std::unique_ptr<StandIn> s(new StandIn());
  if (!options.stateFile.empty()) {
    auto journal = StateJournal::Open(options.stateFile);
    if (!journal) return std::unexpected(journal.error());
    s->journal_ = std::move(*journal);
    // The captured pointer stays good after Start returns, since moving the unique_ptr leaves the
    // object where it is. Unlike the three callbacks below, this one replaces any that the caller
    // set.
    options.backend.stateChanged = [raw = s.get()] { return raw->SaveBackendState(); };
  }
  if (options.certificate) {
    options.backend.tlsCertFile = options.certificate->certFile;
    options.backend.tlsKeyFile = options.certificate->keyFile;
  }
  // The backend starts before the server and the collection store exist, hence the null checks in
  // these callbacks, which then answer 0 or an empty map.
  if (!options.backend.connectionsOf) {
    options.backend.connectionsOf = [raw = s.get()](const std::string& user) -> std::size_t {
      return raw->server_ ? raw->server_->SessionsOf(user).size() : 0;
    };
  }
  if (!options.backend.notifyUser) {
    options.backend.notifyUser = [raw = s.get()](const std::string& user,
                                                 const ::collection::FSMessage_Notification& n) -> std::size_t {
      return raw->collections_ ? raw->collections_->NotifyAllSubscribers(user, n) : 0;
    };
  }
  if (!options.backend.acksOf) {
    options.backend.acksOf = [raw = s.get()](const std::string& user) {
      return raw->collections_ ? raw->collections_->AcksOf(user) : std::map<std::string, std::uint64_t>{};
    };
  }
  auto backend = BackendServer::Start(keys, options.backend);
  if (!backend) return std::unexpected(backend.error().wrap("backend"));
  s->backend_ = std::move(*backend);
  auto server = CollectionServer::Start(keys, options.port);
  if (!server) return std::unexpected(server.error().wrap("collection server"));
  s->server_ = std::move(*server);
  auto blocks = BlockStore::Start();
  if (!blocks) return std::unexpected(blocks.error().wrap("block store"));
  s->blocks_ = std::move(*blocks);
  s->blocks_->Register(*s->server_);
  s->collections_ = std::make_unique<CollectionStore>(*s->server_);
  // The collection store is made after the block store has registered its handlers, so this link
  // has to be set separately.
  s->blocks_->CheckAccessWith(*s->collections_);
  s->entries_ = std::make_unique<EntryStore>(s->blocks_.get(), s->collections_.get());
  s->entries_->Register(*s->server_);
  if (options.certificate)
    if (auto st = s->server_->ServeTLS(*options.certificate); !st) return std::unexpected(st.error().wrap("tls"));
  // Comes after the stores have registered, because the replay calls their handlers through the
  // server.
  if (s->journal_)
    if (auto st = s->RestoreAndRecord(); !st) return std::unexpected(st.error().wrap(options.stateFile));
  return s;
}

Status StandIn::RestoreAndRecord() {
  auto backend = journal_->BackendState();
  if (!backend) return fail(backend.error());
  // The outer result reports a failed read; the inner optional is empty when no state was ever
  // saved, as in a fresh file, and the backend then stays as it started.
  if (*backend)
    if (auto st = backend_->LoadState(**backend); !st) return st;
  // Both stores get the clock before the first replayed request, so that the Hold below can set
  // the time they work with.
  clock_ = std::make_unique<RequestClock>();
  entries_->SetClock(*clock_);
  collections_->SetClock(*clock_);
  std::size_t n = 0;
  auto replayed = journal_->ForEach([&](StateJournal::Record r) -> Status {
    ++n;
    pb::FSEnvelope envelope;
    pb::FSRequest request;
    if (!envelope.ParseFromString(r.envelope) || !request.ParseFromString(r.request))
      return fail(fmt::format("recorded request {} does not parse", n));
    RequestContext ctx{envelope, request, std::move(r.userID), std::move(r.deviceID), 0, std::move(r.exportUsers)};
    RequestClock::Hold at(Clock::time_point(Clock::duration(r.handledAtNs)));
    // The answer is dropped: requests that a handler refused are recorded too, and are simply
    // refused again here. The recording wrapper is installed only after this loop, so nothing
    // replayed is written a second time.
    server_->CallHandler(ctx);
    return {};
  });
  if (!replayed) return replayed;
  // From here on every change is recorded once made and before it is answered, in the order the
  // changes took: a block upload, which files its block under its content's digest, alone may
  // run beside other requests.
  server_->AroundHandlers([this](const RequestContext& ctx, const MethodHandler& handler) -> pb::FSMessage {
    const int method = ctx.request.method();
    // Reads take no lock, so they can run while a change is being made.
    if (!changesState(method)) return handler(ctx);
    std::unique_lock order(order_, std::defer_lock);
    if (method != pb::UPLOAD_BLOCK) order.lock();
    // Read once the lock is held, and used for both the record and the handler, so that a replay
    // runs the handler at the same time of day as the first run.
    const auto at = Clock::system().now();
    StateJournal::Record record = recordOf(ctx, at);
    pb::FSMessage answer;
    {
      RequestClock::Hold held(at);
      answer = handler(ctx);
    }
    // Queued in the order of the changes; the writing is waited for without holding that order,
    // so that the changes made meanwhile are written in the same transaction.
    auto recorded = journal_->Enqueue(std::move(record));
    if (order.owns_lock()) order.unlock();
    if (auto st = journal_->Wait(recorded); !st)
      return StatusAnswer(pb::SERVER_ERROR, "the change was made but not recorded: " + st.error().message());
    return answer;
  });
  return {};
}

Status StandIn::SaveBackendState() {
  // Covers taking the state as well as writing it: otherwise, of two saves at once, the older
  // state could be written last and replace the newer one.
  std::lock_guard lock(backendSave_);
  return journal_->SaveBackendState(backend_->SaveState());
}

StandIn::~StandIn() { Stop(); }

void StandIn::Stop() {
  if (server_) server_->Stop();
  if (blocks_) blocks_->Stop();
  if (backend_) backend_->Stop();
}

// The references last as long as this object. Start hands one out only when all five parts exist.
CollectionServer& StandIn::Server() { return *server_; }
BackendServer& StandIn::Backend() { return *backend_; }
CollectionStore& StandIn::Collections() { return *collections_; }
EntryStore& StandIn::Entries() { return *entries_; }
BlockStore& StandIn::Blocks() { return *blocks_; }

}  // namespace zx::collserver
