/*
 * Fetches a collection or one of its directories from the server and merges the answers into an
 * indexed snapshot. The paged calls repeat SNAPSHOT from a cursor that must strictly advance until
 * a page announces no more, while Subscribe sends one SUBSCRIBE and indexes its single answer.
 * Unless the caller asks to omit blocks, block lists that the server left out are fetched file by
 * file before a page is merged. Options can set the request's ID and a progress callback, and
 * durations travel inside progress lines as a text prefix that can be parsed back.
 */
#include "drive/filesync_daemon/csclient/snapshot.hpp"

#include "drive/filesync_daemon/collection/frame.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <tuple>

#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/collection/responses.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/envelope.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/snapshot_cursor.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;
using collection::IndexedSnapshot;
using collection::SnapshotSeqCursor;
using logging::UserField;

namespace {

// The literal is split because a hex escape takes every hex digit that follows: in one piece the e
// of elapsed would become part of the escape.
constexpr std::string_view kElapsedPrefix = "\x1f"
                                            "elapsed:";

// The steady clock does not jump when the system time is changed, so durations stay meaningful.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Replaces the block list of every file the server sent without one.
Status fillOmittedBlocks(Client& c, const ID& collID, pb::FSMessage_Snapshot& page,
                         const collection::PermissionKeys& keys) {
  // Works in place and stops at the first error, so a failed page may be partly filled; the
  // callers drop it then.
  for (auto& file : *page.mutable_files()) {
    if (!file.data_omitted()) continue;
    // The length is checked before the bytes are turned into an ID, so a short id from the server
    // ends in an error.
    if (file.id().size() < ID::size())
      return fail(fmt::format("snapshot page: a file with omitted blocks has an id of {} bytes", file.id().size()));
    auto blocks = c.FetchFileBlocks(collID, collection::ToID(file.id()), keys, file.file_size());
    if (!blocks) return fail(blocks.error());
    // Cleared first, so that the fetched list replaces whatever came with the file instead of
    // being appended to it.
    file.clear_data();
    for (auto& b : *blocks) *file.add_data() = std::move(b);
  }
  return {};
}

void applyOptions(const std::vector<SnapshotRequestOption>& opts, snapshotRequestOptions& o) {
  // Options run in the given order, so the last one to set a field wins. Empty functions are
  // skipped, since calling one would throw.
  for (const auto& opt : opts)
    if (opt) opt(o);
}

// The request both SNAPSHOT and SUBSCRIBE start from: every flag set, false ones included.
pb::FSRequest snapshotRequest(pb::FSMethod method, std::uint64_t apiVersion, const ID& collID,
                              const SnapshotSeqCursor& cursor, bool includeDeleted, bool allVersions,
                              bool omitBlocks) {
  pb::FSRequest req;
  req.set_api_version(apiVersion);
  req.set_method(method);
  req.set_collection_id(collID.str());
  req.set_seq(cursor.Seq);
  auto* s = req.mutable_snapshot();
  s->set_subseq(cursor.Subseq);
  s->set_include_deleted(includeDeleted);
  s->set_all_file_versions(allVersions);
  s->set_omit_blocks(omitBlocks);
  return req;
}

}  // namespace

SnapshotRequestOption WithTraceID(std::string trace) {
  return [trace = std::move(trace)](snapshotRequestOptions& o) {
    // The request is absent when options are applied only to find the progress callback, as
    // DirSnapshotWithLimit does. The trace is copied, not moved, because the same option is
    // applied again for every page.
    if (o.req) o.req->set_id(trace);
  };
}

SnapshotRequestOption WithSnapshotProgress(SnapshotProgressFunc fn) {
  // Assigns a copy, since the option may be applied several times and has to keep its callback.
  return [fn = std::move(fn)](snapshotRequestOptions& o) { o.progress = fn; };
}

std::optional<ID> snapshotRequestIDFromOptions(const std::vector<SnapshotRequestOption>& opts) {
  // The options run against a scratch request that is never sent, which shows the ID they would
  // set. Without such an option the field stays unset and there is no ID.
  pb::FSRequest req;
  snapshotRequestOptions o{&req, {}};
  applyOptions(opts, o);
  if (!req.has_id()) return std::nullopt;
  return collection::ToID(req.id());
}

std::string snapshotProgressWithElapsed(std::chrono::nanoseconds elapsed, std::string_view text) {
  // For 1500 ns and the text "sent" the prefix is followed by "1500:sent". The text needs no
  // escaping, because the parser splits at the first colon after the prefix.
  return fmt::format("{}{}:{}", kElapsedPrefix, elapsed.count(), text);
}

SnapshotProgress ParseSnapshotProgressWithElapsed(std::string_view message) {
  // Returned for every input that does not fit the format, so an ordinary progress line passes
  // through with its text intact and hasElapsed false.
  SnapshotProgress unchanged{std::string(message), std::chrono::nanoseconds{0}, false};
  if (!message.starts_with(kElapsedPrefix)) return unchanged;
  std::string_view rest = message.substr(kElapsedPrefix.size());
  // Only the first colon separates: "1500:phase 1 of 4: done" gives 1500 ns and the text "phase 1
  // of 4: done".
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return unchanged;
  std::string_view number = rest.substr(0, colon);
  // A leading plus sign is a valid decimal number too.
  if (number.starts_with('+') && number.size() > 1 && number[1] != '-') number.remove_prefix(1);
  std::int64_t ns = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ns);
  // from_chars accepts no plus sign, stops at the first character it cannot use and reports
  // overflow in ec. The end check therefore refuses "12x", and "+-5" fails because its plus was
  // left in place.
  if (number.empty() || ec != std::errc{} || end != number.data() + number.size()) return unchanged;
  return {std::string(rest.substr(colon + 1)), std::chrono::nanoseconds{ns}, true};
}

Status checkSnapshotCursorAdvances(const SnapshotSeqCursor& from, const SnapshotSeqCursor& next) {
  // Compares the sequence first and the subsequence only on a tie: from (5, 3) both (5, 4) and (6,
  // 0) advance, while (5, 3) and (4, 9) do not. An equal cursor must fail too, or the paging loops
  // would request the same page forever.
  if (std::tie(next.Seq, next.Subseq) > std::tie(from.Seq, from.Subseq)) return {};
  return fail(fmt::format("SNAPSHOT paging does not advance: page from cursor ({}, {}) announces more from ({}, {})",
                          from.Seq, from.Subseq, next.Seq, next.Subseq));
}

Result<SnapshotSeqCursor> NextSnapshotCursor(const SnapshotSeqCursor& from, const pb::FSMessage_Snapshot& page) {
  const SnapshotSeqCursor next{page.cursor_seq(), page.cursor_subseq()};
  if (auto st = checkSnapshotCursorAdvances(from, next); !st) return fail(st.error());
  // The cursor may reach the snapshot's own sequence but not pass it: with a page sequence of 10,
  // (10, 7) is accepted and (11, 0) is refused.
  if (next.Seq > page.seq())
    return fail(fmt::format("SNAPSHOT paging: a page announces more from sequence {}, past the snapshot's sequence {}",
                            next.Seq, page.seq()));
  return next;
}

// ---- Client requests ----

Result<std::shared_ptr<pb::FSMessage_Snapshot>> Client::SnapshotPage(
    const ID& collID, const std::optional<ID>& dirID, const SnapshotSeqCursor& cursor,
    const collection::PermissionKeys& keys, bool includeDeleted, bool allVersions, bool omitBlocks,
    std::uint64_t pageLimit, const std::vector<SnapshotRequestOption>& opts) {
  // Done first, so a missing key fails before anything is sent.
  auto sig = ReadSignature(keys);
  if (!sig) return fail(sig.error());

  pb::FSRequest req =
      snapshotRequest(pb::SNAPSHOT, GetAPIVersion(), collID, cursor, includeDeleted, allVersions, omitBlocks);
  req.mutable_snapshot()->set_limit(pageLimit);
  if (dirID) req.mutable_snapshot()->set_dir_id(dirID->str());
  snapshotRequestOptions o{&req, {}};
  // Applied after the request is filled in, so that an option acts on the request as it will be
  // sent.
  applyOptions(opts, o);

  auto answer = CallAndCheckStatus(req, *sig);
  if (!answer) return fail(answer.error());
  // An answer without a snapshot is a success with a null pointer, not an error. Callers must test
  // the pointer; the paging loops here take it as the last page.
  if (!answer->has_snapshot()) return std::shared_ptr<pb::FSMessage_Snapshot>{};
  auto page = std::make_shared<pb::FSMessage_Snapshot>(std::move(*answer->mutable_snapshot()));
  // A caller that asked for omitted blocks gets the page as it came; otherwise the gaps are filled
  // here, so a page is handed out complete or not at all.
  if (!omitBlocks)
    if (auto st = fillOmittedBlocks(*this, collID, *page, keys); !st) return fail(st.error());
  return page;
}

Result<std::shared_ptr<pb::FSMessage_Snapshot>> Client::SnapshotPageDefaultLimit(
    const ID& collID, const std::optional<ID>& dirID, const SnapshotSeqCursor& cursor,
    const collection::PermissionKeys& keys, bool includeDeleted, bool allVersions, bool omitBlocks,
    const std::vector<SnapshotRequestOption>& opts) {
  return SnapshotPage(collID, dirID, cursor, keys, includeDeleted, allVersions, omitBlocks,
                      kSnapshotDefaultPageLimit, opts);
}

Result<std::vector<pb::FSMessage_Block>> Client::FetchFileBlocks(const ID& collID, const ID& fileID,
                                                                 const collection::PermissionKeys& keys,
                                                                 std::uint64_t fileSize) {
  auto sig = ReadSignature(keys);
  if (!sig) return fail(sig.error());
  // A scratch record with just the ID and size; ReadFileBlocks puts the blocks into its data, from
  // where they are moved out below.
  pb::FSMessage_File file;
  file.set_id(fileID.str());
  file.set_file_size(fileSize);
  // Lets ReadFileBlocks send its requests through this client. The request is copied because it
  // arrives const and still needs the API version, and all the requests share the one read
  // signature made above.
  auto call = [&](const pb::FSRequest& r, pb::FSMessage& answer) -> Status {
    pb::FSRequest req(r);
    req.set_api_version(GetAPIVersion());
    auto got = CallAndCheckStatus(req, *sig);
    if (!got) return fail(got.error());
    answer = std::move(*got);
    return {};
  };
  const auto blockSize = static_cast<std::uint64_t>(BlockTransferSettings().defaultBlockSize);
  if (auto st = collection::ReadFileBlocks(collID.view(), file, blockSize, call); !st) return fail(st.error());
  // The scratch file is discarded on return, so its blocks are moved out, not copied.
  return std::vector<pb::FSMessage_Block>(std::make_move_iterator(file.mutable_data()->begin()),
                                          std::make_move_iterator(file.mutable_data()->end()));
}

Result<IndexedSnapshot> Client::SnapshotWithLimit(const ID& collID, const SnapshotSeqCursor& cursor,
                                                  const collection::PermissionKeys& keys, bool includeDeleted,
                                                  bool allVersions, bool omitBlocks, std::uint64_t pageLimit) {
  IndexedSnapshot snap = collection::NewIndexedSnapshot(GetUserID());
  SnapshotSeqCursor at = cursor;
  while (true) {
    auto page = SnapshotPage(collID, std::nullopt, at, keys, includeDeleted, allVersions, omitBlocks, pageLimit);
    if (!page) return fail(page.error());
    // Merged before the end test, so the last page counts too; the pointer passed is null when the
    // answer held no snapshot.
    collection::MergeSnapshots(snap, page->get());
    if (!*page || !(*page)->has_more()) return snap;
    auto next = NextSnapshotCursor(at, **page);
    // A bad cursor fails the whole call: the pages merged so far are dropped and no partial
    // snapshot is returned.
    if (!next) return fail(next.error());
    at = *next;
  }
}

Result<IndexedSnapshot> Client::Snapshot(const ID& collID, const SnapshotSeqCursor& cursor,
                                         const collection::PermissionKeys& keys, bool includeDeleted,
                                         bool allVersions, bool omitBlocks) {
  return SnapshotWithLimit(collID, cursor, keys, includeDeleted, allVersions, omitBlocks, kSnapshotDefaultPageLimit);
}

Result<IndexedSnapshot> Client::DirSnapshotWithLimit(collection::ProgressBar& bar, const ID& collID, const ID& dirID,
                                                     const SnapshotSeqCursor& cursor,
                                                     const collection::PermissionKeys& keys, bool includeDeleted,
                                                     bool allVersions, bool omitBlocks, std::uint64_t pageLimit,
                                                     const std::vector<SnapshotRequestOption>& opts) {
  auto log = UserField(GetUserID()).WithField("collID", collID.UUID()).WithField("dirID", dirID.UUID());
  auto starting = log.WithField("startSeq", cursor.Seq)
                      .WithField("startSubseq", cursor.Subseq)
                      .WithField("includeDeleted", includeDeleted)
                      .WithField("allVersions", allVersions)
                      .WithField("omitBlocks", omitBlocks)
                      .WithField("pageLimit", pageLimit);
  if (auto rid = snapshotRequestIDFromOptions(opts)) starting = starting.WithField("requestID", rid->UUID());
  starting.Info("starting");

  // This pass only collects the progress callback. SnapshotPage applies the same options again to
  // each request, so a trace ID given by the caller is on every page.
  snapshotRequestOptions inspected;
  applyOptions(opts, inspected);
  // A reference into the local record above, which outlives the loop. It is empty when no option
  // set it, hence the test before each call.
  const SnapshotProgressFunc& progress = inspected.progress;

  auto start = std::chrono::steady_clock::now();
  IndexedSnapshot snap = collection::NewIndexedSnapshot(GetUserID());
  SnapshotSeqCursor at = cursor;
  std::int64_t pages = 0;
  while (true) {
    log.WithField("page", pages).WithField("seq", at.Seq).WithField("subseq", at.Subseq).Info("fetching page");
    // Shown counting from 1: the first page is announced as 1 while pages is still 0, and its
    // report below, after the increment, also says 1.
    if (progress) progress(fmt::format("fetching dir snapshot page {}", pages + 1));
    auto pageStart = std::chrono::steady_clock::now();
    auto page = SnapshotPage(collID, dirID, at, keys, includeDeleted, allVersions, omitBlocks, pageLimit, opts);
    if (!page) return fail(page.error());
    ++pages;
    // False for a null page as well, which ends the loop before the page is dereferenced for its
    // cursor.
    bool more = *page && (*page)->has_more();
    log.WithField("hasMore", more).WithField("elapsedSec", secondsSince(pageStart)).Info("fetched page");
    collection::MergeSnapshots(snap, page->get());
    if (progress)
      progress(snapshotProgressWithElapsed(std::chrono::steady_clock::now() - pageStart,
                                           fmt::format("fetched dir snapshot page {}", pages)));
    // The number of pages is not known in advance, so the maximum grows by one with each page and
    // the progress itself is added once at the end: three pages raise the maximum by 3, then
    // Add(3) fills it.
    bar.ChangeMax(bar.Total() + 1);
    if (!more) break;
    auto next = NextSnapshotCursor(at, **page);
    if (!next) return fail(next.error());
    at = *next;
  }
  log.WithField("numPages", pages).WithField("elapsedSec", secondsSince(start)).Info("no more pages; done");
  // A failing progress bar is only logged; the snapshot is complete and is still returned.
  if (auto st = bar.Add(pages); !st) log.WithField("error", st.error()).Error("Failed to add to progress bar");
  log.WithField("totalPages", pages).WithField("elapsedSec", secondsSince(start)).Info("completed");
  return snap;
}

Result<IndexedSnapshot> Client::DirSnapshot(collection::ProgressBar& bar, const ID& collID, const ID& dirID,
                                            const SnapshotSeqCursor& cursor, const collection::PermissionKeys& keys,
                                            bool includeDeleted, bool allVersions, bool omitBlocks,
                                            const std::vector<SnapshotRequestOption>& opts) {
  return DirSnapshotWithLimit(bar, collID, dirID, cursor, keys, includeDeleted, allVersions, omitBlocks,
                              kSnapshotDefaultPageLimit, opts);
}

Result<IndexedSnapshot> Client::Subscribe(const ID& collID, const SnapshotSeqCursor& cursor,
                                          const collection::PermissionKeys& keys, bool includeDeleted,
                                          bool allVersions, bool omitBlocks) {
  auto sig = ReadSignature(keys);
  if (!sig) return fail(sig.error());
  pb::FSRequest req =
      snapshotRequest(pb::SUBSCRIBE, GetAPIVersion(), collID, cursor, includeDeleted, allVersions, omitBlocks);

  // Uses Call and looks at the status itself, because UNAUTHORIZED has to become its own error
  // kind that callers can tell from other failures.
  pb::FSMessage answer = Call(req, *sig);
  if (collection::AnswerStatus(answer) != pb::OK) {
    UserField(GetUserID())
        .WithField("lastSeq", cursor.Seq)
        .WithField("lastSubseq", cursor.Subseq)
        .WithField("collID", collID.UUID())
        .Warn("");
    if (collection::AnswerStatus(answer) == pb::UNAUTHORIZED) return fail(ErrUnauthorizedCollAccess);
    return fail(fmt::format("Subscribe status error: {}", StatusName(collection::AnswerStatus(answer))));
  }
  // A successful answer without a snapshot gives an empty index, not an error.
  if (!answer.has_snapshot()) return collection::Index(nullptr, GetUserID());
  // Has to run before the move below, which takes the contents out of the answer.
  if (!omitBlocks)
    if (auto st = fillOmittedBlocks(*this, collID, *answer.mutable_snapshot(), keys); !st) return fail(st.error());
  // Moved, not copied: a page of thousands of entries is held once, not twice.
  collection::IndexedSnapshot indexed(GetUserID());
  collection::MergeSnapshots(indexed, std::move(*answer.mutable_snapshot()));
  return indexed;
}

}  // namespace zx::csclient
