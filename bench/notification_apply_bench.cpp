// CREATE events applied through the provider's subscription: a WebSocket server in place of the
// drive client sends one notification per new file, 10,000 files in 100 placeholder folders of a
// connected sync root, and the user's notification task decodes, routes and applies each (the
// placeholder, its caches, the shell notices and the pin check). Its rate is printed beside the
// rate of the same placeholder creations and shell notices made directly in the same run
// (goal: at least 70 %). The two ways take turns, a tenth of the files at a time, so that a
// spell in which the machine runs slower falls on both alike.
//
//   notification_apply_bench [files] [folders] (10000 and 100 when not given)

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "common/channel.hpp"
#include "common/net/websocket.hpp"
#include "common/uuid.hpp"
#include "platform/fs/paths.hpp"
#include "proto/notification.pb.h"
#include "provider/cldapi/connected_root.hpp"
#include "provider/drive_interface/callback/shell_notify.hpp"
#include "provider/drive_interface/notification/subscribe.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/usercontext/user_context.hpp"

namespace {

namespace skyfold = zx::skyfold;
using Clock = std::chrono::steady_clock;
using skyfold::cldapi::EntryInfoRequest;
using skyfold::cldapi::testing::kConnectedRoot;
using zx::bench::Fail;
using zx::bench::Seconds;

std::string Bytes(const zx::uuid::Bytes& id) { return std::string(id.begin(), id.end()); }

EntryInfoRequest Entry(const std::string& kind, const zx::uuid::Bytes& coll, const zx::uuid::Bytes& parent) {
  EntryInfoRequest e;
  e.DriveFSType = kind;
  e.Info.CollUUID = coll;
  e.Info.ParentUUID = parent;
  e.Info.MaintainerUUID = parent;
  e.Info.EntryUUID = zx::uuid::random_v4();
  e.Info.Version.assign(32, 7);
  e.Info.HasBeenCreatedOnServer = "1";
  e.Info.LastLocalFSUpdate = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return e;
}

std::string FolderName(const std::string& prefix, std::size_t i) { return fmt::format("{}{:03}", prefix, i); }
std::string FileName(std::size_t i) { return fmt::format("file{:05}.txt", i); }

constexpr std::size_t kTurns = 10;

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 10000, folders = 100;
  zx::bench::Args commandLine("CREATE events applied through the provider's subscription, beside the same placeholders made directly");
  commandLine.Number("files", files, "new files").Number("folders", folders, "placeholder folders they go into");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  zx::log::StandardLogger().SetLevel(zx::log::Level::Error);

  skyfold::cldapi::testing::ConnectedRoot root;
  if (auto connected = root.Connect(); !connected) return Fail(connected.error().message());
  const zx::uuid::Bytes coll = zx::uuid::random_v4(), rootDir = zx::uuid::random_v4();

  // The folders of both runs, made first and not timed.
  std::vector<EntryInfoRequest> direct, subscribed;
  for (std::size_t i = 0; i < folders; ++i) {
    for (auto [prefix, list] : {std::pair{"D", &direct}, {"S", &subscribed}}) {
      auto folder = Entry("DIR", coll, rootDir);
      if (auto made = skyfold::placeholder::CreateAPlaceholder(
              kConnectedRoot, {.EntryInfo = folder, .RelativeName = FolderName(prefix, i)}, {});
          !made) {
        return Fail(made.error().message());
      }
      list->push_back(folder);
    }
  }

  // Through the subscription.
  std::vector<std::string> frames;
  frames.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    ::notification::Notification n;
    n.set_type(::notification::Notification::CLOUDEVENT);
    auto* c = n.add_cloud_events();
    const auto e = Entry("FILE", coll, subscribed[i % folders].Info.EntryUUID);
    c->set_eventtype(::notification::CREATE);
    c->set_colluuid(Bytes(coll));
    c->set_parentuuid(Bytes(e.Info.ParentUUID));
    c->set_maintaineruuid(Bytes(e.Info.MaintainerUUID));
    c->set_entryuuid(Bytes(e.Info.EntryUUID));
    c->set_fstype("FILE");
    c->set_version(std::string(32, '\x07'));
    c->set_filesize(100);
    c->add_newpathnodes("defaultCollection");
    c->add_newpathnodes(FolderName("S", i % folders));
    c->add_newpathnodes(FileName(i));
    c->set_lastlocalfsupdate("2026-01-02T03:04:05Z");
    frames.push_back(n.SerializeAsString());
  }
  // The drive client's side: the frames of a turn as fast as the connection takes them.
  using Range = std::pair<std::size_t, std::size_t>;
  auto server = zx::net::ws_listen("127.0.0.1", 0);
  if (!server) return Fail(server.error().message());
  zx::Channel<Range> send{1};
  zx::Channel<bool> connected{1};
  (*server)->handle("/subscribe_all", [&](std::shared_ptr<zx::net::WsConnection> conn, const zx::net::WsRequestInfo&) {
    (void)connected.send(true);
    while (auto range = send.receive()) {
      for (std::size_t i = range->first; i < range->second; ++i) {
        if (!conn->write_message(zx::net::kWsBinary, frames[i])) return;
      }
    }
  });

  auto cancellable = zx::with_cancel(zx::Context());
  skyfold::usercontext::NewUserContextArgs args;
  args.Ctx = cancellable.ctx;
  args.UserInfo = std::make_shared<skyfold::usercontext::UserInfo>();
  args.UserInfo->UserID = "u1";
  args.UserInfo->DefaultCollUUID = coll;
  args.UserInfo->RootDirUUID = rootDir;
  args.UserInfo->SyncRootPath = kConnectedRoot;
  args.ZxConfig.DriveDaemonPort = (*server)->port();
  args.ZxConfig.LocalWebappAddress = "http://127.0.0.1:2993";
  auto user = skyfold::usercontext::NewUserContext(std::move(args));
  std::jthread task([&] { (void)skyfold::notification::SubscribeAndListen(*user, {}); });
  struct StopAtEnd {
    zx::Channel<Range>& send;
    const zx::CancelFunc& cancel;
    ~StopAtEnd() {
      send.close();
      cancel();
    }
  } stopAtEnd{send, cancellable.cancel};
  if (!connected.receive_for(std::chrono::seconds(30))) return Fail("the subscription did not connect");

  // Directly: the placeholder and the shell notices of each file.
  const auto makeDirectly = [&](Range range) -> zx::Status {
    for (std::size_t i = range.first; i < range.second; ++i) {
      const std::string folder = kConnectedRoot + "\\" + FolderName("D", i % folders);
      const auto e = Entry("FILE", coll, direct[i % folders].Info.EntryUUID);
      if (auto made = skyfold::placeholder::CreateAPlaceholder(
              folder, {.EntryInfo = e, .RelativeName = FileName(i), .FileSize = 100}, {});
          !made) {
        return zx::fail(made.error());
      }
      skyfold::callback::NotifyShellForNewPlaceholder(folder + "\\" + FileName(i), {});
    }
    return {};
  };
  // Through the subscription, timed from asking the drive client's side for the turn's frames.
  // Events are applied in order: the last file there means every one before it is done. Its
  // exact spelling is known, so the wait asks the kernel alone: a lookup ignoring case would read
  // the folder under the lock that every event's lookups take.
  const auto applyThroughSubscription = [&](Range range) -> zx::Result<Clock::duration> {
    const std::size_t lastFile = range.second - 1;
    auto last = zx::platform::fs::ToNative(kConnectedRoot + "\\" + FolderName("S", lastFile % folders) + "\\" +
                                           FileName(lastFile));
    if (!last) return zx::fail(last.error());
    const auto first = Clock::now();
    if (!send.send(range)) return zx::fail("the subscription's connection ended");
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    struct stat made {};
    while (::lstat(last->c_str(), &made) != 0) {
      if (Clock::now() > deadline) return zx::fail("the subscription did not apply every event within 10 minutes");
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return Clock::now() - first;
  };

  Clock::duration directTime{}, subscribedTime{};
  const std::size_t turn = std::max<std::size_t>(1, files / kTurns);
  for (std::size_t begin = 0, k = 0; begin < files; begin += turn, ++k) {
    const Range range{begin, std::min(files, begin + turn)};
    // Each way goes first in every other turn.
    for (int way = 0; way < 2; ++way) {
      if ((way == 0) == (k % 2 == 0)) {
        const auto t0 = Clock::now();
        if (auto made = makeDirectly(range); !made) return Fail(made.error().message());
        directTime += Clock::now() - t0;
      } else {
        auto took = applyThroughSubscription(range);
        if (!took) return Fail(took.error().message());
        subscribedTime += *took;
      }
    }
  }
  const double directSeconds = Seconds(directTime), subscribedSeconds = Seconds(subscribedTime);

  const double directRate = static_cast<double>(files) / directSeconds;
  const double subscribedRate = static_cast<double>(files) / subscribedSeconds;
  fmt::print("notification_apply_bench: {} CREATE events in {} folders, in turns of {} (load {})\n", files, folders,
             turn, zx::bench::LoadAverage());
  fmt::print("  placeholders and shell notices made directly: {:.0f} files/s ({:.2f} s)\n", directRate, directSeconds);
  fmt::print("  CREATE events through the subscription:       {:.0f} events/s ({:.2f} s), {:.0f} % of direct (goal 70 %)\n",
             subscribedRate, subscribedSeconds, 100.0 * subscribedRate / directRate);
  return 0;
}
