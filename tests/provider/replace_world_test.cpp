// A synced file replaced in every way applications and users replace one, with skyfold running
// over the daemon and the stand-ins and Windows acting through the cloud-files stand-in: the new
// content reaches the server whole as the file's next version, whichever second it is written
// in, the local file keeps it, and the file is an in-sync placeholder again; a rescan right after
// changes none of that.

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/cfapi/driver_socket.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/wide.hpp"
#include "provider/drive_interface/drivehttp/form.hpp"
#include "standins/collection_server/collection_store.hpp"
#include "standins/collection_server/collection_view.hpp"
#include "tests/provider/skyfold_world.hpp"

namespace zx::skyfold {
namespace replace_world_test {

using namespace zx::skyfold::skyfold_world;
namespace cf = platform::cfapi;

const std::string kOld = "hello";

enum class Replacement { kWriteInPlace, kTempRenamedOver, kSwap, kMovedFromOutside, kMovedWithinTheRoot };

struct Case {
  Replacement how;
  std::string name;
};

class ReplacedFiles : public SkyfoldWorld {
 protected:
  void SetUp() override {
    SkyfoldWorld::SetUp();
    if (HasFatalFailure()) return;
    StartDaemon();
    ASSERT_TRUE(DaemonServes(kDemoUser));
  }

  // skyfold running for the user, with the port of its loopback server. Logging to its files:
  // its standard output, which this test reads only for the port, stays quiet.
  void Start(std::string& port) {
    StartSkyfold({}, {"SKYFOLD_PORT=0", "ZX_CFAPI_DRIVER=" + socket});
    ASSERT_TRUE(skyfold);
    auto listening = skyfold->WaitForLine("listening on 127.0.0.1:", 90s);
    ASSERT_TRUE(listening) << listening.error().message();
    port = listening->substr(listening->rfind(':') + 1);
    ASSERT_TRUE(UserRuns(kDemoUser)) << UserLog(kDemoUser);
  }

  // A server file synced here as a placeholder, with skyfold running: its identity then.
  std::optional<cldapi::EntryInfoRequest> SyncedFile(const std::string& name, std::string& port) {
    ServerFile(kDemoUser, name, kOld);
    Start(port);
    if (HasFatalFailure()) return std::nullopt;
    if (!PlaceholderIn(kDemoUser, name)) {
      ADD_FAILURE() << name << " is no placeholder\n" << UserLog(kDemoUser);
      return std::nullopt;
    }
    auto e = placeholder::EntryInfoFromPath(Path(name));
    if (!e) ADD_FAILURE() << e.error().message();
    return e ? std::optional(*e) : std::nullopt;
  }

  // Written in place and dated `into` the second `second` by the writing program itself, which
  // sets the time on its handle before it closes the file: as a program that keeps the file's
  // time leaves it, or one that saves right after a sync. Dated only after the write, the file
  // could be seen and uploaded in between under the time of the write.
  void WriteDated(const std::string& name, const std::string& content, std::chrono::system_clock::time_point second,
                  std::chrono::milliseconds into) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((second + into).time_since_epoch()).count();
    ASSERT_EQ(Act({.name = "write", .path = Path(name), .data = content, .time_ns = ns}), platform::win32::S_OK);
  }

  // A save in the synced second large enough that its upload lasts while the test acts, once the
  // daemon is uploading it.
  void StartALongSave(const std::string& name, std::chrono::system_clock::time_point synced) {
    WriteDated(name, std::string(48u << 20, 'a'), synced, 300ms);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(zx::testing::WaitFor(
        [&] {
          auto jobs = drivehttp::GetAllActiveFileJobs(Context(), daemonAddress, kDemoUser, drivehttp::CallHTTPEndByte);
          return jobs && !jobs->UpdateJobs.empty();
        },
        60s))
        << "the first save is being uploaded\n" << LogOf(name);
  }

  // A synced file saved twice in its synced second: a save still being uploaded, then `second`
  // at once. The file's identity before the saves.
  std::optional<cldapi::EntryInfoRequest> SavedAgainDuringAnUpload(const std::string& name, const std::string& second,
                                                                   std::string& port) {
    auto before = SyncedFile(name, port);
    if (!before) return std::nullopt;
    StartALongSave(name, before->Info.LastLocalFSUpdate);
    if (HasFatalFailure()) return std::nullopt;
    WriteDated(name, second, before->Info.LastLocalFSUpdate, 600ms);
    if (HasFatalFailure()) return std::nullopt;
    return before;
  }

  // The server's last version of the entry, after `first`, is `content`, as a reader gets it.
  void ExpectLastVersion(const std::string& name, const cldapi::EntryInfoRequest& entry,
                         const std::vector<std::uint8_t>& first, const std::string& content) {
    auto sizes = LaterVersionSizes(entry, first);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back(), content.size()) << "the last save is the last version";
    EXPECT_EQ(ServerContent(name), content);
  }

  std::string Path(const std::string& name) const { return SyncRoot(kDemoUser) + "\\" + name; }
  std::string Native(const std::string& name) const { return platform::fs::Resolve(Path(name)).value_or(""); }

  cf::HRESULT Act(cf::driver::Action action) {
    auto reply = cf::driver::Call(socket, action);
    if (!reply) {
      ADD_FAILURE() << reply.error().message();
      return platform::win32::E_FAIL;
    }
    return reply->hr;
  }

  void Replace(const Case& c, const std::string& content) {
    switch (c.how) {
      case Replacement::kWriteInPlace:
        ASSERT_EQ(Act({.name = "write", .path = Path(c.name), .data = content}), platform::win32::S_OK);
        break;
      case Replacement::kTempRenamedOver:
        ASSERT_EQ(Act({.name = "save", .path = Path(c.name), .data = content}), platform::win32::S_OK);
        break;
      case Replacement::kSwap:
        ASSERT_EQ(Act({.name = "save", .path = Path(c.name), .swap = true, .data = content}), platform::win32::S_OK);
        break;
      case Replacement::kMovedFromOutside: {
        const std::string outside = dir / "elsewhere.txt";
        std::ofstream(outside, std::ios::binary) << content;
        ASSERT_EQ(std::rename(outside.c_str(), Native(c.name).c_str()), 0);
        break;
      }
      case Replacement::kMovedWithinTheRoot:
        // A file that has been opened, so that its content is here to compare.
        ASSERT_EQ(Read("source-" + c.name), "the content moved " + c.name);
        ASSERT_EQ(Act({.name = "mv", .path = Path("source-" + c.name), .target = Path(c.name), .replace = true}),
                  platform::win32::S_OK);
        break;
    }
  }

  // The file's state once it has settled: its bytes, its placeholder state and identity.
  struct Settled {
    std::string local;
    placeholder::Info info;
  };
  std::optional<Settled> SettledAt(const std::string& name, const std::string& content) {
    std::optional<Settled> seen;
    const bool settled = zx::testing::WaitFor(
        [&] {
          auto info = placeholder::StateAndInfoFromPath(Path(name));
          if (!info) return false;
          seen = Settled{"", *info};
          auto jobs = drivehttp::GetAllActiveFileJobs(Context(), daemonAddress, kDemoUser, drivehttp::CallHTTPEndByte);
          if (!info->IsPlaceholder || !info->IsPlaceholderInSync || info->EntryInfo.Info.HasBeenCreatedOnServer != "1" ||
              !jobs || !jobs->UploadJobs.empty() || !jobs->UpdateJobs.empty()) {
            return false;
          }
          // Read as an application reads it: an in-sync placeholder may have let its data go.
          seen->local = Read(name);
          return seen->local == content;
        },
        90s);
    if (!settled) {
      ADD_FAILURE() << name << " did not settle; local: \"" << (seen ? seen->local : "<none>") << "\"\n"
                    << LogOf(name);
      return std::nullopt;
    }
    return seen;
  }

  // The provider's last records that name the file.
  std::string LogOf(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(UserLog(kDemoUser));
    for (std::string line; std::getline(in, line);)
      if (line.find(name) != std::string::npos) lines.push_back(line);
    std::string out;
    for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }

  // The server's content of the file as a reader gets it: the local data let go, then read back
  // through the provider, which streams the server's last version.
  std::string ServerContent(const std::string& name) {
    if (auto freed = placeholder::DehydrateFromPath(Path(name), {}); !freed) return "dehydrate: " + freed.error().message();
    return Read(name);
  }

  // The file as an application reads it, its data fetched first where it is not here: through
  // a handle held open for the whole read, so that nothing lets the data go in the middle of it
  // (a rescan dehydrating the file), as an open file's data stays on Windows.
  std::string Read(const std::string& name) {
    const auto wide = platform::win32::ToWide(Path(name));
    if (!wide) return "read: not a path";
    platform::win32::HANDLE reader = platform::win32::CreateFileW(
        wide->c_str(), platform::win32::GENERIC_READ,
        platform::win32::FILE_SHARE_READ | platform::win32::FILE_SHARE_WRITE | platform::win32::FILE_SHARE_DELETE,
        nullptr, platform::win32::OPEN_EXISTING, platform::win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reader == platform::win32::INVALID_HANDLE_VALUE)
      return fmt::format("open: {}", platform::win32::GetLastError());
    auto reply = cf::driver::Call(socket, {.name = "hydrate", .path = Path(name)});
    std::string got = !reply ? reply.error().message()
                      : reply->hr != platform::win32::S_OK
                          ? fmt::format("read: {:#x}", static_cast<std::uint32_t>(reply->hr))
                          : readFile(reply->path);
    platform::win32::CloseHandle(reader);
    return got;
  }

  // The sizes of the entry's versions after `first`, as the server recorded them.
  std::vector<std::uint64_t> LaterVersionSizes(const cldapi::EntryInfoRequest& entry,
                                               const std::vector<std::uint8_t>& first) {
    const auto& coll = entry.Info.CollUUID;
    const auto& id = entry.Info.EntryUUID;
    std::vector<std::uint64_t> sizes;
    std::string previous(first.begin(), first.end());
    for (const auto& item : server->Collections().History(std::string(coll.begin(), coll.end()),
                                                          std::string(id.begin(), id.end()))) {
      const auto* file = std::get_if<::collection::FSMessage_File>(&item.entry);
      if (file == nullptr || file->version() == previous) continue;
      previous = file->version();
      sizes.push_back(file->file_size());
    }
    return sizes;
  }

  std::string socket = dir / "cfdriver.sock";
};

TEST_F(ReplacedFiles, EveryWayOfReplacingAFileKeepsTheNewContentOnTheServerAndHereAndARescanKeepsIt) {
  const std::vector<Case> cases = {
      {Replacement::kWriteInPlace, "written.txt"},  {Replacement::kTempRenamedOver, "replaced.txt"},
      {Replacement::kSwap, "swapped.txt"},          {Replacement::kMovedFromOutside, "brought-in.txt"},
      {Replacement::kMovedWithinTheRoot, "moved-over.txt"},
  };
  for (const auto& c : cases) {
    ServerFile(kDemoUser, c.name, kOld);
    if (c.how == Replacement::kMovedWithinTheRoot) ServerFile(kDemoUser, "source-" + c.name, "the content moved " + c.name);
  }
  std::string port;
  Start(port);
  if (HasFatalFailure()) return;
  for (const auto& c : cases) ASSERT_TRUE(PlaceholderIn(kDemoUser, c.name)) << c.name;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = c.how == Replacement::kMovedWithinTheRoot
                                    ? "the content moved " + c.name
                                    : "the second version of " + c.name + ", longer than the first";
    auto before = placeholder::EntryInfoFromPath(Path(c.how == Replacement::kMovedWithinTheRoot ? "source-" + c.name
                                                                                              : c.name));
    ASSERT_TRUE(before) << before.error().message();
    Replace(c, content);
    if (HasFatalFailure()) return;

    auto settled = SettledAt(c.name, content);
    ASSERT_TRUE(settled);
    const auto& entry = settled->info.EntryInfo;
    EXPECT_EQ(entry.Info.EntryUUID, before->Info.EntryUUID) << "the file is the same entry on the server";
    for (auto size : LaterVersionSizes(entry, before->Info.Version))
      EXPECT_EQ(size, content.size()) << "no version holds cut content";
    EXPECT_EQ(ServerContent(c.name), content);

    auto [rescanned, out] = RunSkyfold({"rescan", "-u", kDemoUser, "-m", "dev"}, {"SKYFOLD_PORT=" + port});
    EXPECT_EQ(rescanned, 0) << out;
    auto again = SettledAt(c.name, content);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->info.EntryInfo.Info.EntryUUID, before->Info.EntryUUID);
    for (auto size : LaterVersionSizes(entry, before->Info.Version))
      EXPECT_EQ(size, content.size()) << "no version holds cut content after the rescan";
    EXPECT_EQ(ServerContent(c.name), content);
  }
  EXPECT_EQ(skyfold->Stop(), 0);
}

// The identity keeps whole seconds: a write whose time falls in the second of the last sync (a
// program that keeps the file's time, or a second save right after the first) is told from the
// synced content only by the placeholder's state.
TEST_F(ReplacedFiles, WritesInPlaceInTheSecondOfTheLastSyncReachTheServerEachAsOneVersion) {
  const std::string name = "same-second.txt";
  std::string port;
  const auto before = SyncedFile(name, port);
  ASSERT_TRUE(before);
  const auto synced = before->Info.LastLocalFSUpdate;

  const std::vector<std::pair<std::string, std::chrono::milliseconds>> writes = {
      {"written in the synced second", 500ms}, {"and again, still in that second", 700ms}};
  std::vector<std::uint64_t> sizes;
  for (const auto& [content, into] : writes) {
    SCOPED_TRACE(content);
    WriteDated(name, content, synced, into);
    if (HasFatalFailure()) return;
    sizes.push_back(content.size());

    auto settled = SettledAt(name, content);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->info.EntryInfo.Info.EntryUUID, before->Info.EntryUUID);
    EXPECT_EQ(settled->info.EntryInfo.Info.LastLocalFSUpdate, synced) << "still the synced second";
    EXPECT_EQ(LaterVersionSizes(settled->info.EntryInfo, before->Info.Version), sizes) << "one version per write";
    EXPECT_EQ(ServerContent(name), content);
  }

  auto [rescanned, out] = RunSkyfold({"rescan", "-u", kDemoUser, "-m", "dev"}, {"SKYFOLD_PORT=" + port});
  EXPECT_EQ(rescanned, 0) << out;
  auto again = SettledAt(name, writes.back().first);
  ASSERT_TRUE(again);
  EXPECT_EQ(LaterVersionSizes(again->info.EntryInfo, before->Info.Version), sizes) << "nothing sent again";
  EXPECT_EQ(skyfold->Stop(), 0);
}

// A save made while the previous save is still being uploaded, in that save's second: the
// server's confirmation of the first must neither cut the second nor pass it for synced.
TEST_F(ReplacedFiles, AWriteDuringTheUploadOfTheSyncedSecondIsUploadedAfterIt) {
  const std::string name = "saved-twice.txt";
  const std::string second = "the second save, made during the first one's upload";
  std::string port;
  const auto before = SavedAgainDuringAnUpload(name, second, port);
  ASSERT_TRUE(before);

  auto settled = SettledAt(name, second);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->info.EntryInfo.Info.LastLocalFSUpdate, before->Info.LastLocalFSUpdate) << "still the synced second";
  ExpectLastVersion(name, settled->info.EntryInfo, before->Info.Version, second);
  EXPECT_EQ(skyfold->Stop(), 0);
}

// Another device renames the file while a save is being uploaded and a second one is just made:
// the rename must not pass the waiting save for synced, and however the upload of the old name
// ends (confirmed, or failed because the file left that name), the file must not be left out of
// sync with nothing on its way to the server.
TEST_F(ReplacedFiles, ASaveWaitingForItsUploadWhileTheServerRenamesTheFileReachesTheServerUnderTheNewName) {
  const std::string name = "renamed-elsewhere.txt", renamed = "renamed-by-another-device.txt";
  const std::string second = "the second save, waiting while the server renames the file";
  std::string port;
  const auto before = SavedAgainDuringAnUpload(name, second, port);
  ASSERT_TRUE(before);
  // At once, while the first save is still being uploaded.
  const auto& e = before->Info;
  drivehttp::Form rename{{"uid", std::string(kDemoUser)},
                         {"collid", drivehttp::Base64URL(e.CollUUID)},
                         {"dirid", drivehttp::Base64URL(e.ParentUUID)},
                         {"eid", drivehttp::Base64URL(e.EntryUUID)},
                         {"type", before->DriveFSType},
                         {"name", name},
                         {"new_name", renamed},
                         {"request_id", std::string("another-device")}};
  // The other device asks again when the upload's new version overtook its request.
  zx::Result<std::string> done = zx::fail("not asked");
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] {
        done = drivehttp::CallHTTPEndByte(Context(), rename, daemonAddress, "/rename");
        return done || done.error().message().find("VERSION_MISMATCH") == std::string::npos;
      },
      30s));
  ASSERT_TRUE(done) << done.error().message();

  auto settled = SettledAt(renamed, second);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(platform::fs::Lstat(Native(name)).has_value()) << "renamed here too";
  EXPECT_EQ(settled->info.EntryInfo.Info.EntryUUID, e.EntryUUID);
  ExpectLastVersion(renamed, settled->info.EntryInfo, e.Version, second);
  EXPECT_EQ(skyfold->Stop(), 0);
}

}  // namespace replace_world_test
}  // namespace zx::skyfold
