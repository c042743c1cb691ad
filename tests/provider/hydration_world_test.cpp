// Files filled on demand in the demo user's world: applications read dehydrated placeholders
// through the platform, the handler streams their blocks from the daemon (or from a stream
// server standing in for it, where a test needs a stream the daemon would never send), and
// pinned files fill in the background.

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/net/websocket.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/cfapi/journal.hpp"
#include "platform/fs/errors.hpp"
#include "platform/win32/error.hpp"
#include "proto/stream_block.pb.h"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/drive_interface/callback/hydrate.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;
using namespace std::chrono_literals;

constexpr std::size_t kUnit = 2 * 1024 * 1024;
const cf::driver::Process kEditor{4242, "C:\\Program Files\\Editor\\editor.exe", "editor.exe notes"};

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string frame(std::int64_t index, std::string_view data, bool last) {
  ::filesync_daemon::StreamBlockEvent e;
  e.set_block_offset(index);
  e.set_block_data(std::string(data));
  e.set_is_last_block(last);
  return e.SerializeAsString();
}

// Stands where the daemon's "/stream_blocks" is: each connection runs the test's script, then
// everything the provider sent is kept, until the provider closes its side.
class StreamServer {
 public:
  using Script = std::function<void(net::WsConnection&, const net::WsRequestInfo&)>;

  explicit StreamServer(Script script) : script_(std::move(script)) {
    auto server = net::ws_listen("127.0.0.1", 0);
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->handle("/stream_blocks", [this](std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo& info) {
      ++opened;
      script_(*conn, info);
      for (;;) {
        auto m = conn->read_message();
        if (!m) break;
        std::lock_guard lock(mu_);
        received_.push_back(m->data);
      }
      ++ended;
    });
  }
  ~StreamServer() { server_->stop(); }

  drivehttp::StreamFileFunc Dialer() const {
    const std::string url = fmt::format("ws://127.0.0.1:{}/stream_blocks", server_->port());
    return [url](const drivehttp::ZxConfig&, std::string_view, std::string_view userID, std::string_view requestID,
                 const cldapi::EntryInfoRequest& entry) {
      net::WsDialOptions options;
      options.headers = {{"X-User-Id", std::string(userID)},
                         {"X-Request-Id", std::string(requestID)},
                         {"X-File-Uuid", uuid::format(entry.Info.EntryUUID)}};
      return net::ws_dial(url, options);
    };
  }
  std::vector<std::string> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  std::atomic<int> opened{0}, ended{0};

 private:
  Script script_;
  std::unique_ptr<net::WsServer> server_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
};

// Counts the info records of one message.
class MessageCounter : public zx::log::HookI {
 public:
  explicit MessageCounter(std::string message) : message_(std::move(message)) {}
  std::vector<zx::log::Level> Levels() const override { return {zx::log::Level::Info}; }
  zx::Status Fire(zx::log::Record& record) override {
    if (record.message == message_) ++count;
    return {};
  }
  std::atomic<int> count{0};

 private:
  std::string message_;
};

class HydrationInTheWorld : public ProviderWorld {
 protected:
  void SetUp() override {
    ProviderWorld::SetUp();
    if (HasFatalFailure()) return;
    user->Telemetry = telemetry::NewCollector(true);
    user->SetConnectionKey(connectionKey);
    cf::ClearJournal();
  }

  void TearDown() override {
    handler.cancel();
    if (runner.joinable()) runner.join();
    ProviderWorld::TearDown();
  }

  void startHandler() {
    runner = std::thread([this] { callback::RunCallbackHandler(*user, ready); });
    ASSERT_TRUE(ready.receive().error().is(zx::kErrChannelClosed));
  }

  // Every stream opened goes through here; `gate` may hold it before it opens.
  void countStreams(std::function<void()> gate = {}) {
    auto open = user->DriveFuncs.SubscribeStreamFile;
    user->DriveFuncs.SubscribeStreamFile = [this, open, gate](const drivehttp::ZxConfig& c, std::string_view p,
                                                              std::string_view u, std::string_view r,
                                                              const cldapi::EntryInfoRequest& e) {
      ++streams;
      if (gate) gate();
      return open(c, p, u, r, e);
    };
  }

  std::future<std::pair<win32::HRESULT, std::string>> readAsync(const std::string& name,
                                                                const cf::driver::Process& process = kEditor) {
    return std::async(std::launch::async, [this, name, process] {
      std::string data;
      win32::HRESULT hr = cf::driver::Read(path(name), &data, process);
      return std::pair{hr, data};
    });
  }

  static std::vector<cf::JournalEntry> journalOf(cf::JournalEntry::Kind kind, std::uint32_t type) {
    std::vector<cf::JournalEntry> out;
    for (auto& e : cf::Journal())
      if (e.kind == kind && (kind == cf::JournalEntry::Kind::kProgress || e.type == type)) out.push_back(e);
    return out;
  }
  // The byte offsets that blocks were written at, in order.
  static std::vector<std::int64_t> writtenAt() {
    std::vector<std::int64_t> out;
    for (auto& e : journalOf(cf::JournalEntry::Kind::kExecute, cf::CF_OPERATION_TYPE_TRANSFER_DATA))
      if (e.flags == 0 && e.length > 0 && e.result == win32::S_OK) out.push_back(e.offset);
    return out;
  }
  // The offsets, sorted, once `blocks` writes are journaled: a read returns as soon as the last
  // block's bytes land, a moment before the layer journals that write.
  static std::vector<std::int64_t> sortedWritesOnce(std::size_t blocks) {
    (void)zx::testing::WaitFor([&] { return writtenAt().size() >= blocks; });
    auto offsets = writtenAt();
    std::sort(offsets.begin(), offsets.end());
    return offsets;
  }
  static std::size_t fetchCallbacks() {
    return journalOf(cf::JournalEntry::Kind::kCallback, cf::CF_CALLBACK_TYPE_FETCH_DATA).size();
  }

  std::size_t eventsOf(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& e : user->Telemetry->GetCallbackEvent()) n += e.Type == type;
    return n;
  }
  std::vector<std::string> errorsOf(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& e : user->Telemetry->GetCallbackEvent())
      if (e.Type == type && !e.ErrorMsg.empty()) out.push_back(e.ErrorMsg);
    return out;
  }

  std::int64_t onDisk(const std::string& name) const {
    auto info = placeholder::StandardInfoFromPath(path(name));
    EXPECT_TRUE(info) << info.error().message();
    return info ? info->OnDiskDataSize : -1;
  }

  // An out-of-band job as the pin rules queue it.
  std::shared_ptr<usercontext::HydrateJob> outOfBandJob(const std::string& name, const cldapi::EntryInfoRequest& e,
                                                        std::int64_t size) {
    return callback::NewOutOfBandHydrateJob(*user, path(name), e, size, "pin-abcdef");
  }

  zx::Channel<std::monostate> ready{0};
  std::thread runner;
  std::atomic<int> streams{0};
};

TEST_F(HydrationInTheWorld, AServerFileReadsWholeFromTheDaemonsBlocksAndAnEmptyOneNeedsNoStream) {
  const std::string content = randomBytes(5 * 1024 * 1024, 1);
  serverFile("report.bin", content);
  placeholderOf("empty.txt", fileEntry(), 0);
  countStreams();
  startHandler();

  auto [hr, got] = readAsync("report.bin").get();
  ASSERT_EQ(hr, win32::S_OK);
  EXPECT_TRUE(got == content) << got.size();
  // The daemon sends blocks as they finish downloading.
  EXPECT_EQ(sortedWritesOnce(3), (std::vector<std::int64_t>{0, 2097152, 4194304}));
  EXPECT_EQ(onDisk("report.bin"), static_cast<std::int64_t>(content.size()));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("FetchData") == 1; }));
  EXPECT_EQ(eventsOf("FetchData-queued"), 1u);
  EXPECT_TRUE(errorsOf("FetchData").empty());
  EXPECT_EQ(user->FetchDataWaitGroup->Pending(), 0u);
  EXPECT_FALSE(user->OnGoingDownloading->Load(path("report.bin")));

  auto [emptyHr, empty] = readAsync("empty.txt").get();
  EXPECT_EQ(emptyHr, win32::S_OK);
  EXPECT_EQ(empty, "");
  EXPECT_EQ(streams.load(), 1);
}

// A daemon whose client stores files in 1 MiB server blocks streams them re-cut to whole units.
class HydrationOfSmallServerBlocks : public HydrationInTheWorld {
 protected:
  HydrationOfSmallServerBlocks() { daemonBlockSize = 1024 * 1024; }
};

TEST_F(HydrationOfSmallServerBlocks, AFileStoredInMegabyteBlocksReadsWhole) {
  const std::string content = randomBytes(5 * 1024 * 1024, 3);
  serverFile("small-blocks.bin", content);
  startHandler();
  auto [hr, got] = readAsync("small-blocks.bin").get();
  ASSERT_EQ(hr, win32::S_OK);
  EXPECT_TRUE(got == content) << got.size();
  EXPECT_EQ(sortedWritesOnce(3), (std::vector<std::int64_t>{0, 2097152, 4194304}));
}

TEST_F(HydrationInTheWorld, AReadByTheSearchIndexerOpensNoStreamAndFailsInUse) {
  serverFile("indexed.txt", "not for the indexer");
  countStreams();
  startHandler();
  for (const std::string image : {"C:\\Windows\\System32\\SEARCHPROTOCOLHOST.EXE", "C:\\x\\skyfold.exe"}) {
    auto [hr, got] = readAsync("indexed.txt", {7, image, image}).get();
    EXPECT_EQ(hr, win32::HRESULT_FROM_WIN32(platform::fs::kErrorCloudFileInUse)) << image;
  }
  EXPECT_EQ(streams.load(), 0);
  EXPECT_EQ(onDisk("indexed.txt"), 0);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("FetchData") == 2; }));
}

TEST_F(HydrationInTheWorld, TwoReadersAtOnceShareOneStream) {
  const std::string content = randomBytes(3 * 1024 * 1024 + 5, 2);
  serverFile("shared.bin", content);
  // The stream opens only once both reads have raised their callbacks.
  countStreams([] { EXPECT_TRUE(zx::testing::WaitFor([] { return fetchCallbacks() >= 2; })); });
  startHandler();
  auto first = readAsync("shared.bin"), second = readAsync("shared.bin");
  auto [hr1, got1] = first.get();
  auto [hr2, got2] = second.get();
  EXPECT_EQ(hr1, win32::S_OK);
  EXPECT_EQ(hr2, win32::S_OK);
  EXPECT_TRUE(got1 == content && got2 == content);
  EXPECT_EQ(streams.load(), 1);
  EXPECT_EQ(fetchCallbacks(), 2u);
}

// The stream of a first read has put the whole file on disk but not yet ended when the data is
// let go and the file read again: the second read is filled by a stream of its own once the
// first has ended, not left waiting for data that nothing sends until Windows gives up on it.
TEST_F(HydrationInTheWorld, AReadAfterTheDataWentAgainWhileTheFirstStreamWasEndingIsFilled) {
  const std::string content = randomBytes(kUnit, 5);
  std::atomic<int> connections{0};
  std::atomic<bool> endFirst{false};
  StreamServer server([&](net::WsConnection& conn, const net::WsRequestInfo&) {
    if (++connections > 1) {
      (void)conn.write_message(net::kWsBinary, frame(0, content, true));
      return;
    }
    // Every byte, then the stream holds until the test lets it end with an error.
    (void)conn.write_message(net::kWsBinary, frame(0, content, false));
    EXPECT_TRUE(zx::testing::WaitFor([&] { return endFirst.load(); }, 60s));
    conn.close();
  });
  user->DriveFuncs.SubscribeStreamFile = server.Dialer();
  placeholderOf("again.bin", fileEntry(), static_cast<std::int64_t>(content.size()));
  auto waiting = std::make_shared<MessageCounter>("[Callback] hydration already in progress");
  zx::log::StandardLogger().AddHook(waiting);
  startHandler();

  auto [hr1, got1] = readAsync("again.bin").get();
  EXPECT_EQ(hr1, win32::S_OK);
  EXPECT_TRUE(got1 == content);
  ASSERT_TRUE(placeholder::DehydrateFromPath(path("again.bin"), {}));
  ASSERT_EQ(onDisk("again.bin"), 0);
  // Long enough for a loaded machine, short enough that a read left unanswered fails here.
  cf::driver::SetTimeout(20s);
  auto second = readAsync("again.bin");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return waiting->count.load() == 1; }, 30s));
  endFirst = true;
  auto [hr2, got2] = second.get();
  zx::log::StandardLogger().RemoveHook(waiting.get());
  EXPECT_EQ(hr2, win32::S_OK);
  EXPECT_TRUE(got2 == content);
  EXPECT_EQ(connections.load(), 2);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !user->OnGoingDownloading->Load(path("again.bin")); }));
}

TEST_F(HydrationInTheWorld, ADriverCancelEndsTheStreamAtOnceAndThreeCancelsDehydrateOnce) {
  // One block, then the stream stalls as a slow server would.
  StreamServer server([](net::WsConnection& conn, const net::WsRequestInfo&) {
    (void)conn.write_message(net::kWsBinary, frame(0, std::string(kUnit, 'a'), false));
  });
  user->DriveFuncs.SubscribeStreamFile = server.Dialer();
  placeholderOf("slow.bin", fileEntry(), 5 * 1024 * 1024);
  auto counter = std::make_shared<MessageCounter>("[Callback] processing cancel fetch data request");
  zx::log::StandardLogger().AddHook(counter);
  startHandler();

  std::vector<std::future<std::pair<win32::HRESULT, std::string>>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(readAsync("slow.bin"));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return fetchCallbacks() == 3 && writtenAt().size() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(cf::driver::Cancel(path("slow.bin")), win32::S_OK);
  // Closed by the provider's side long before the 300 s read deadline.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return server.ended.load() == 1; }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  for (auto& r : readers) EXPECT_NE(r.get().first, win32::S_OK);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("CancelFetchData") == 3 && eventsOf("FetchData") == 3; }));
  zx::log::StandardLogger().RemoveHook(counter.get());
  EXPECT_EQ(counter->count.load(), 1);
  EXPECT_TRUE(errorsOf("CancelFetchData").empty());
  EXPECT_TRUE(errorsOf("FetchData").empty()) << errorsOf("FetchData").front();
  // Windows cancelled the three requests itself: none is answered with a failure.
  for (const auto& e : journalOf(cf::JournalEntry::Kind::kExecute, cf::CF_OPERATION_TYPE_TRANSFER_DATA))
    EXPECT_EQ(e.flags, 0u) << std::hex << e.flags;
  EXPECT_EQ(onDisk("slow.bin"), 0);
  EXPECT_EQ(server.opened.load(), 1);
  EXPECT_TRUE(server.Received().empty());
  EXPECT_FALSE(user->OnGoingDownloading->Load(path("slow.bin")));
}

// Streams the daemon never sends: each fails before a byte lands out of place; others that
// only look odd succeed.
// The provider's own cancels of a read's hydration (the file unpinned, its folder gone) answer
// the read at once, and a read waiting on the same stream with it, where they used to be left
// for Windows to give up on a minute later.
TEST_F(HydrationInTheWorld, AReadWhoseHydrationTheProviderCancelsFailsAtOnceWithTheReadWaitingOnIt) {
  // One block of three, then the stream stalls as a slow server would.
  StreamServer server([](net::WsConnection& conn, const net::WsRequestInfo&) {
    (void)conn.write_message(net::kWsBinary, frame(0, std::string(kUnit, 'a'), false));
  });
  user->DriveFuncs.SubscribeStreamFile = server.Dialer();
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cancels = {
      {"unpinned.bin", [this](const std::string& p) { user->CancelHydratingFile(p, {}); }},
      {"removed.bin", [this](const std::string& p) { user->CancelAllHydrating(p); }},
  };
  for (const auto& [name, cancel] : cancels) placeholderOf(name, fileEntry(), 5 * 1024 * 1024);
  auto waiting = std::make_shared<MessageCounter>("[Callback] hydration already in progress");
  zx::log::StandardLogger().AddHook(waiting);
  // Far beyond the waits below, so that a read left unanswered fails them.
  cf::driver::SetTimeout(120s);
  startHandler();

  int readers = 0;
  for (const auto& [name, cancel] : cancels) {
    SCOPED_TRACE(name);
    auto first = readAsync(name);
    auto second = readAsync(name);
    readers += 2;
    ASSERT_TRUE(zx::testing::WaitFor(
        [&] { return static_cast<int>(writtenAt().size()) == readers / 2 && waiting->count.load() == readers / 2; },
        30s));
    cancel(path(name));
    for (auto* read : {&first, &second}) {
      ASSERT_EQ(read->wait_for(30s), std::future_status::ready);
      EXPECT_EQ(read->get().first, win32::HRESULT_FROM_WIN32(platform::fs::kErrorCloudFileUnsuccessful));
    }
  }
  zx::log::StandardLogger().RemoveHook(waiting.get());
  EXPECT_EQ(server.opened.load(), 2);
}

TEST_F(HydrationInTheWorld, StreamsThatWouldPlaceBytesWronglyFailAndWriteNothingMisplaced) {
  const std::int64_t size = 5 * 1024 * 1024;
  struct Case {
    std::string name;
    std::vector<std::pair<std::int64_t, std::size_t>> blocks;  // index and length, the last marked
    std::string error;                                         // empty for success
    std::vector<std::int64_t> written;
  } cases[] = {
      {"short middle", {{0, kUnit}, {1, kUnit / 2}, {2, kUnit / 2}}, "neither a whole unit nor the file's end", {0}},
      {"repeated", {{0, kUnit}, {0, kUnit}, {2, kUnit / 2}}, "block 0 arrived twice", {0}},
      {"past the end", {{0, kUnit}, {1, kUnit}, {2, kUnit}}, "reaches past the file's 5242880 bytes", {0, 2097152}},
      {"beyond", {{0, kUnit}, {7, kUnit / 2}}, "block 7 lies outside a file of 5242880 bytes", {0}},
      {"missing", {{0, kUnit}, {2, kUnit / 2}}, "content length mismatch. expected: 5242880, got: 3145728",
       {0, 4194304}},
      {"out of order", {{2, kUnit / 2}, {0, kUnit}, {1, kUnit}}, "", {4194304, 0, 2097152}},
  };
  const std::vector<std::pair<std::int64_t, std::size_t>>* script = nullptr;
  StreamServer server([&](net::WsConnection& conn, const net::WsRequestInfo&) {
    for (std::size_t i = 0; i < script->size(); ++i) {
      const auto [index, length] = (*script)[i];
      (void)conn.write_message(net::kWsBinary,
                               frame(index, std::string(length, static_cast<char>('a' + index)), i + 1 == script->size()));
    }
  });
  user->DriveFuncs.SubscribeStreamFile = server.Dialer();
  startHandler();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = &c.blocks;
    cf::ClearJournal();
    const std::string name = "case" + std::to_string(n++) + ".bin";
    placeholderOf(name, fileEntry(), size);
    const std::size_t errorsBefore = errorsOf("FetchData").size();
    auto [hr, got] = readAsync(name).get();
    ASSERT_TRUE(zx::testing::WaitFor([&] { return server.ended.load() == n && eventsOf("FetchData") == std::size_t(n); }));
    EXPECT_EQ(writtenAt(), c.written);
    const auto errors = errorsOf("FetchData");
    if (c.error.empty()) {
      EXPECT_EQ(hr, win32::S_OK);
      EXPECT_EQ(got, std::string(kUnit, 'a') + std::string(kUnit, 'b') + std::string(kUnit / 2, 'c'));
      EXPECT_EQ(errors.size(), errorsBefore);
    } else {
      EXPECT_EQ(hr, win32::HRESULT_FROM_WIN32(platform::fs::kErrorCloudFileUnsuccessful));
      ASSERT_EQ(errors.size(), errorsBefore + 1);
      EXPECT_NE(errors.back().find(c.error), std::string::npos) << errors.back();
    }
  }
  // "done" follows a stream that reached its last block, whatever the length check says.
  const auto received = server.Received();
  EXPECT_EQ(std::count(received.begin(), received.end(), "done"), 2);
}

// The provider reads each frame as the message's own parser would, its block taken from the frame
// in place: fields in another order and a field it does not know still place the block, and a
// frame cut short fails the read.
TEST_F(HydrationInTheWorld, FramesInAnyFieldOrderPlaceTheirBlockAndACutFrameFails) {
  const std::string data = randomBytes(kUnit / 2, 31);
  const std::string whole = frame(0, data, true);
  struct Case {
    std::string name;
    std::string frame;
    bool fills;
  } cases[] = {
      // is_last_block first, an unknown varint field 9, then the block alone.
      {"reordered with an unknown field", std::string("\x18\x01\x48\x05", 4) + frame(0, data, false), true},
      {"cut short", whole.substr(0, whole.size() - 10), false},
  };
  const std::string* sent = nullptr;
  StreamServer server([&](net::WsConnection& conn, const net::WsRequestInfo&) {
    (void)conn.write_message(net::kWsBinary, *sent);
  });
  user->DriveFuncs.SubscribeStreamFile = server.Dialer();
  startHandler();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent = &c.frame;
    const std::string name = "frame" + std::to_string(n++) + ".bin";
    placeholderOf(name, fileEntry(), static_cast<std::int64_t>(data.size()));
    auto [hr, got] = readAsync(name).get();
    ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("FetchData") == std::size_t(n); }));
    if (c.fills) {
      EXPECT_EQ(hr, win32::S_OK);
      EXPECT_TRUE(got == data);
    } else {
      EXPECT_EQ(hr, win32::HRESULT_FROM_WIN32(platform::fs::kErrorCloudFileUnsuccessful));
      const auto errors = errorsOf("FetchData");
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors.back().find("failed to unmarshal stream block event"), std::string::npos) << errors.back();
    }
  }
}

TEST_F(HydrationInTheWorld, TwentyPinnedFilesFillEightAtATimeWithProgressAndWaitForForegroundReads) {
  const std::int64_t size = 3 * 1024 * 1024;
  std::atomic<int> active{0}, most{0};
  std::atomic<bool> release{false};
  cldapi::EntryInfoRequest foreground = fileEntry();
  const std::string foregroundID = uuid::format(foreground.Info.EntryUUID);
  std::atomic<bool> releaseForeground{false};
  StreamServer server([&](net::WsConnection& conn, const net::WsRequestInfo& info) {
    std::string file;
    for (const auto& [k, v] : info.headers)
      if (k == "X-File-Uuid" || k == "x-file-uuid") file = v;
    if (file == foregroundID) {
      EXPECT_TRUE(zx::testing::WaitFor([&] { return releaseForeground.load(); }, 60s));
    } else {
      const int now = ++active;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      EXPECT_TRUE(zx::testing::WaitFor([&] { return release.load(); }, 60s));
      --active;
    }
    (void)conn.write_message(net::kWsBinary, frame(0, std::string(kUnit, 'p'), false));
    (void)conn.write_message(net::kWsBinary, frame(1, std::string(size - kUnit, 'q'), true));
  });
  user->DriveFuncs.SubscribeStreamFile = server.Dialer();
  placeholderOf("open-me.bin", foreground, size);
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back(fmt::format("pinned{:02}.bin", i));
    placeholderOf(names.back(), fileEntry(), size);
  }
  startHandler();

  // A foreground read is being served: no out-of-band job starts meanwhile.
  auto read = readAsync("open-me.bin");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return server.opened.load() == 1; }));
  for (const auto& name : names) {
    auto job = outOfBandJob(name, fileEntry(), size);
    user->HydrateOutOfBandJobs->Put(job->FullPath, job);
    (void)user->HydrateJobWaiting.try_send({});
  }
  std::this_thread::sleep_for(500ms);  // a chance for a job to start wrongly
  EXPECT_EQ(server.opened.load(), 1);
  releaseForeground = true;
  EXPECT_EQ(read.get().first, win32::S_OK);

  ASSERT_TRUE(zx::testing::WaitFor([&] { return active.load() == 8; }));
  EXPECT_EQ(user->HydrateOutOfBandJobs->Len(), 12u);
  release = true;
  ASSERT_TRUE(zx::testing::WaitFor([&] { return eventsOf("HydrateOutOfBand") == 20; }, 60s));
  EXPECT_EQ(most.load(), 8);
  EXPECT_TRUE(errorsOf("HydrateOutOfBand").empty()) << errorsOf("HydrateOutOfBand").front();
  for (const auto& name : names) EXPECT_EQ(onDisk(name), size) << name;
  // Each job reported its progress after each of its two blocks, the foreground read never.
  std::map<cf::CF_TRANSFER_KEY, std::vector<std::int64_t>> progress;
  for (const auto& e : journalOf(cf::JournalEntry::Kind::kProgress, 0)) {
    EXPECT_EQ(e.offset, size);
    progress[e.transfer].push_back(e.length);
  }
  EXPECT_EQ(progress.size(), 20u);
  for (const auto& [key, steps] : progress) EXPECT_EQ(steps, (std::vector<std::int64_t>{std::int64_t(kUnit), size}));
}

TEST_F(HydrationInTheWorld, APausedConnectionFailsOutOfBandJobsAndReconnectGivesANewKey) {
  placeholderOf("pinned.bin", fileEntry(), 4096);
  const std::string trace = "disconnect-0a1b2c";
  ASSERT_TRUE(user->SyncRootDisconnect(trace, user->LogEntry));
  connectionKey = 0;  // disconnected: the fixture has nothing left to end
  EXPECT_TRUE(user->IsSyncRootConnectionPaused());
  EXPECT_TRUE(user->GetConnectionKey().error().is(usercontext::ErrConnectionKeyNotSet));
  // Already paused: nothing happens, the trace stays the first one's.
  ASSERT_TRUE(user->SyncRootDisconnect("disconnect-ffffff", user->LogEntry));
  EXPECT_EQ(user->TraceFromLastConnectionOperation(), trace);

  auto job = outOfBandJob("pinned.bin", fileEntry(), 4096);
  auto paused = callback::hydrateOutOfBand(job, *user);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message(), "hydrate out of band failed: sync root connection is paused");

  ASSERT_TRUE(user->SyncRootReconnect("reconnect-123456", user->LogEntry));
  auto key = user->GetConnectionKey();
  ASSERT_TRUE(key);
  connectionKey = *key;
  EXPECT_FALSE(user->IsSyncRootConnectionPaused());
  EXPECT_EQ(user->TraceFromLastConnectionOperation(), "reconnect-123456");
  // The platform takes one connection per root: a second connect fails and changes nothing.
  auto again = user->SyncRootReconnect("reconnect-654321", user->LogEntry);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("failed to reconnect sync root")) << again.error().message();
  EXPECT_EQ(*user->GetConnectionKey(), connectionKey);
  EXPECT_EQ(user->TraceFromLastConnectionOperation(), "reconnect-123456");

  // A platform that refuses the disconnect leaves the connection as it was.
  user->SetConnectionKey(connectionKey + 1000);
  EXPECT_FALSE(user->SyncRootDisconnect("disconnect-badkey", user->LogEntry));
  EXPECT_FALSE(user->IsSyncRootConnectionPaused());
  EXPECT_EQ(*user->GetConnectionKey(), connectionKey + 1000);
}

}  // namespace
}  // namespace zx::skyfold::testing
