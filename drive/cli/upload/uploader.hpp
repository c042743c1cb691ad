#pragma once

// The bulk uploader: walks local files and folders on the calling thread, mirrors every folder
// as a server directory as it goes and queues every file; a dispatcher hands the queued files to
// a bounded number of workers, each with a collection-server client of its own from a pool.
// Failed files come back after a growing delay, up to the configured number of tries.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "drive/cli/upload/failure_list.hpp"
#include "drive/cli/upload/stat.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"
#include "drive/filesync_daemon/csclient/run_aside.hpp"

namespace collection {
class FSMessage_Dir;
class FSMessage_File;
}  // namespace collection

namespace zx::csclient {
class CSClientI;
}  // namespace zx::csclient

namespace zx::http {
class HTTPClient;
struct Response;
}  // namespace zx::http
namespace zx::httpclient {
using http::HTTPClient;
using http::Response;
}  // namespace zx::httpclient

namespace zx::util {
class ConfigI;
}  // namespace zx::util

namespace zx::cli::upload {

using collection::ID;

// The flags of one Execute, shared by the whole walk.
struct cmdContext {
  bool enableLocalSync = false;
  bool skipverify = false;
  std::string sessionID;
};

// Makes one more connected collection-server client of the session's user.
using NewWSFunc = std::function<Result<std::shared_ptr<csclient::CSClientI>>()>;

// Told the bytes of every block that is sent; called from the workers at once.
using ProgressSink = std::function<void(std::uint64_t bytes)>;

class UploaderI {
 public:
  virtual ~UploaderI() = default;
  virtual Status Execute(const std::string& sessionID, const std::vector<std::string>& sources, const ID& parentID,
                         bool enableLocalSync, bool skipverify) = 0;
  virtual Status PushNode(const std::string& nodePath, const ID& parentID, bool isRoot, const cmdContext& cmdCtx) = 0;
  virtual std::string Stat() const = 0;
  virtual void Teardown() = 0;
};

struct dirContext;
struct job;
struct preparedFile;
struct localSyncAnswer;

class Uploader final : public UploaderI {
 public:
  struct Settings {
    Cancellable stopper = with_cancel(Context());
    const util::ConfigI* config = nullptr;
    std::string userID;
    std::shared_ptr<csclient::CSClientI> ws;
    std::shared_ptr<const collection::CollectionI> targetColl;
    unsigned workers = 1;
    Clock::duration pollTime{};
    std::int64_t maxRetryCount = 0;
    NewWSFunc newWSFunc;
  };
  explicit Uploader(Settings settings);
  ~Uploader() override;
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Walks the sources in order, waits until every queued file has ended (or the session is
  // cancelled) and prints the summary. The first source that failed is the result.
  Status Execute(const std::string& sessionID, const std::vector<std::string>& sources, const ID& parentID,
                 bool enableLocalSync, bool skipverify) override;
  // One source: a file or a folder (zero parentID: the target collection's root).
  Status PushNode(const std::string& nodePath, const ID& parentID, bool isRoot, const cmdContext& cmdCtx) override;
  std::string Stat() const override { return summary_.String(); }
  const upload::Stat& Summary() const { return summary_; }
  // The first failures with their reasons ("<path>: <reason>"); Summary counts them all.
  failureList::kept FirstFailures() const { return failures_.first(); }
  // Every source of the running Execute has been walked: the number of queued files is final.
  bool WalkEnded() const { return walkEnded_.load(); }
  unsigned NumWorkers() const { return s_.workers; }
  // Ends the session, waits for every worker and retry task, stops every client.
  void Teardown() override;

  // Where block progress goes (nowhere unless set); set before Execute.
  void SetProgressSink(ProgressSink sink) { progress_ = std::move(sink); }
  // Where the "Uploading" and summary lines go (standard output unless set); set before Execute.
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

  // Asks the daemon to keep the directory off this machine's local sync.
  localSyncAnswer localSyncOff(const collection::CollectionI& activeColl, const ID& dirID);
  // localSyncOff, with anything but a 200 logged (with these fields) and returned.
  Status disableLocalSync(const collection::CollectionI& activeColl, const ID& dirID,
                          const std::vector<std::pair<std::string, std::string>>& logFields);

  // Attempts running right now, and the most ever seen at once (tests watch the limit).
  int RunningAttempts() const { return running_.load(); }
  int MostRunningAttempts() const { return mostRunning_.load(); }
  // Jobs handed over by the dispatcher that no worker has taken yet.
  std::size_t JobsWaitingForAWorker() const { return ready_.size(); }

 private:
  Status pushDir(const dirContext& parent, const std::string& path, bool isRoot, const cmdContext& cmd);
  Result<ID> createNewDir(const dirContext& parent, const std::string& path, bool isRoot, const cmdContext& cmd);
  Status pushChildren(const dirContext& dir, const std::string& path, const cmdContext& cmd);
  Status queueFile(const dirContext& parent, const std::string& path, const cmdContext& cmd);
  // A file's attempt up to what it sends; with signAhead a small file's requests are signed too,
  // the create's beside the block's when `beside` runs it.
  Result<std::shared_ptr<preparedFile>> prepareFile(csclient::CSClientI& ws, const dirContext& parent,
                                                    const std::string& path, const cmdContext& cmd, bool signAhead,
                                                    const csclient::RunAside& beside = {});
  // aside runs work beside the worker, on its own helper thread.
  Status pushFile(csclient::CSClientI& ws, const csclient::RunAside& aside, const dirContext& parent,
                  const std::string& path, const cmdContext& cmd, job& self);
  // Whether the directory's listing, as the walk read it, holds an entry of that name.
  bool nameListed(const dirContext& parent, const std::string& name);
  Result<std::shared_ptr<const ::collection::FSMessage_Dir>> fetchServerDir(const collection::CollectionI& coll,
                                                                           const ID& dirID);
  Result<::collection::FSMessage_File> fetchServerFile(const collection::CollectionI& coll, const ID& fileID);
  Result<dirContext> updateKeysAndCurrDir(std::shared_ptr<const collection::CollectionI> coll);
  Result<dirContext> enterDir(const dirContext& parent, const ID& dirID);

  void runJobQueue(const std::atomic<bool>& doneWalkTree);
  void workerStep(std::shared_ptr<job> j, const csclient::RunAside& aside, const csclient::RunAside& beside,
                  std::shared_ptr<job>& next);
  void requeue(std::shared_ptr<job> j);
  void spawnRequeue(std::shared_ptr<job> j);
  // A job that ends without its file uploaded whole.
  void jobFailed(const job& j);
  Result<std::shared_ptr<csclient::CSClientI>> takeClient();
  void returnClient(std::shared_ptr<csclient::CSClientI> c);
  void stopAllClients();
  void print(std::string_view text);

  Settings s_;
  std::unique_ptr<httpclient::HTTPClient> httpClient_;
  upload::Stat summary_;
  failureList failures_;
  // Failures the walk has counted, read on the walk's thread alone: a source whose walk counted
  // none of its own failed as a whole.
  std::uint64_t walkFailures_ = 0;
  // Jobs in order; an empty pointer only wakes the dispatcher to look at the counters again.
  Channel<std::shared_ptr<job>> jobs_;
  // The dispatcher's hand-over: it waits while every worker is busy and as many jobs wait here,
  // so that a worker finds its next job to make it ready while its current one is on the wire.
  Channel<std::shared_ptr<job>> ready_;
  Channel<std::shared_ptr<csclient::CSClientI>> wsConns_;
  std::atomic<std::int32_t> numWSCreated_{0};
  std::mutex madeMu_;
  std::vector<std::shared_ptr<csclient::CSClientI>> made_;
  TaskGroup tasks_;
  std::atomic<bool> walkEnded_{false};
  std::atomic<int> running_{0};
  std::atomic<int> mostRunning_{0};
  ProgressSink progress_;
  std::function<void(std::string_view)> out_;
  std::mutex outMu_;
  // Files whose entry was created but never filled: they stay on the server with no content.
  std::mutex emptyMu_;
  std::vector<std::string> leftEmpty_;
  std::once_flag torn_;
};

// The daemon's answer to a local-sync request: its status line and body, or the transport
// failures (empty when the exchange took place).
struct localSyncAnswer {
  int status = 0;
  std::string statusText;
  std::string body;
  std::vector<Error> errs;
};

// numWorkers capped at maxWorkersCli, 0 raised to 1.
unsigned numConns(unsigned numWorkers, std::int64_t maxWorkersCli);

// Reads the "upload" configuration; pollTime is how long the dispatcher waits for a job before
// it looks at the counters again.
Result<std::unique_ptr<Uploader>> NewUploader(Cancellable cancelCtx, const util::ConfigI& config, std::string userID,
                                              std::shared_ptr<const collection::CollectionI> coll, unsigned numWorkers,
                                              std::shared_ptr<csclient::CSClientI> ws, NewWSFunc newWSFunc,
                                              Clock::duration pollTime);

}  // namespace zx::cli::upload
