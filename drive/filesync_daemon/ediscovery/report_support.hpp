#pragma once

// What the two access reports share: the frame that writes a report file page by page, the key
// sets of the user whose keys open names, and the opening of a sealed collection name.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/csclient/role_keys.hpp"
#include "drive/filesync_daemon/ediscovery/reports.hpp"

namespace zx::ediscovery {

// A report's kind and the texts of its log lines.
struct reportKind {
  std::string_view kind;
  std::string_view closeFailed;
  std::string_view removeFailed;
};
inline constexpr reportKind kOrgReport{"organization", "Failed to close log report file",
                                       "Failed to remove org report file"};
inline constexpr reportKind kUserReport{"user", "Failed to close report writer", "Failed to remove user report file"};

struct reportPage {
  bool hasMore = false;
  std::uint64_t nextSeq = 0;
};
// Reads and writes the page at the offset.
using reportPageWriter = std::function<Result<reportPage>(std::uint64_t offset, csvRowsWriter& file)>;

// Writes the whole report into "<name>.tmp" beside the report file and puts it in the report's
// place only once every page is written, so that a failure leaves an earlier run's report as
// it was and a repeated run replaces it rather than adding a second copy.
Status writeReport(std::string_view jobDropDir, const reportKind& kind, std::string_view userID,
                   const reportFileOpener& open, const reportPageWriter& writePage);

// The sealed name a report entry carries; the schema marks the field deprecated, but it is the
// one the reports are sent with.
template <class Entry>
const std::string& sealedCollectionName(const Entry& entry) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return entry.enc_collection_name();
#pragma GCC diagnostic pop
}

// An id that arrives as a byte field: its first 16 bytes (zero-filled) as UUID text.
std::string idText(const std::string& bytes);

// What a report reads with and where its failures go.
struct reportContext {
  csclient::ExportClient& ec;
  userkeys::UserKeySource& eks;
  std::string_view doas;
  const collection::ID& jobid;
  std::set<std::string> usersMap;  // the job's users, compared exactly
  errorLogWriter& errLogger;
  std::string userID;  // the acting user, in every log line
  // The user report warns when the error log refuses a row; the organisation report goes on
  // without a word.
  bool warnWhenErrorLogFails = false;

  // Appends an error-log row (userId, collectionId, outcome, error).
  void logError(const std::string& user, const std::string& collectionID, std::string_view outcome,
                const std::string& error);
  // The key sets of the user's collections, opened with the user's export decrypt key. A failure
  // is logged with the user under `userField` and written to the error log with `errorCollID`.
  std::optional<csclient::CollectionKeySets> keySets(const std::string& user, std::string_view userField,
                                                     const std::string& errorCollID);
  // A sealed collection name opened with the user's version-0 key, or the outcome that stands
  // in its place (also written to the error log).
  std::string openCollectionName(const csclient::CollectionKeySets& sets, const std::string& user,
                                 const std::string& collIDBytes, const std::string& sealedName);
};

}  // namespace zx::ediscovery
