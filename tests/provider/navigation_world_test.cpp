// Explorer navigations from a stand-in of the navigation listener (a WebSocket server on the
// listener's port) reaching the provider's link, over the demo user's real placeholders: a
// view-only folder, or any folder of a cloud-locked user, opens the item's page of the web
// application, and a listener that went away is dialled again.

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "common/channel.hpp"
#include "common/child_process.hpp"
#include "common/net/websocket.hpp"
#include "common/url/url.hpp"
#include "platform/shell/shell_record.hpp"
#include "proto/explorer.pb.h"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/notification/navwatch_link.hpp"
#include "provider/usercontext/trackers.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {
namespace {

using namespace std::chrono_literals;

// The listener's side: sends what the test queues, binary or text, to the connected provider.
class ListenerStandIn {
 public:
  explicit ListenerStandIn(std::uint16_t port = 0) {
    auto server = net::ws_listen("127.0.0.1", port);
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return;
    server_ = std::move(*server);
    server_->handle("/", [this](std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo&) {
      for (;;) {
        auto frame = frames_.receive(stopping_.ctx);
        if (!frame || !conn->write_message(frame->type, frame->data)) return;
      }
    });
  }
  ~ListenerStandIn() { Stop(); }
  void Stop() {
    stopping_.cancel();
    if (server_) server_->stop();
  }
  std::uint16_t Port() const { return server_ ? server_->port() : 0; }
  void Navigate(const std::string& path) {
    explorer::NavigationEvent event;
    event.set_path(path);
    EXPECT_TRUE(frames_.send({net::kWsBinary, event.SerializeAsString()}));
  }
  void Text(const std::string& text) { EXPECT_TRUE(frames_.send({net::kWsText, text})); }

 private:
  zx::Cancellable stopping_ = zx::with_cancel(zx::Context());
  Channel<net::WsMessage> frames_{16};
  std::unique_ptr<net::WsServer> server_;
};

class NavigationInTheWorld : public ProviderWorld {
 protected:
  void SetUp() override {
    ProviderWorld::SetUp();
    if (HasFatalFailure()) return;
    platform::shell::testing::ClearShellRecord();
    users.Store(kDemoUser, user);
    linkConfig = zxConfig;
    linkConfig.NavwatchPort = StartListener();
    if (HasFatalFailure()) return;
    link = std::thread([this] {
      notification::StartAndSubscribeNavwatch(linkCtx.ctx, drivehttp::ModeDev, users, linkConfig, log.Entry());
    });
    ASSERT_TRUE(zx::testing::WaitFor([&] { return connections() == 1; }, 30s));
  }
  void TearDown() override {
    linkCtx.cancel(zx::Error("test over"));
    if (link.joinable()) link.join();
    listener.reset();
    ProviderWorld::TearDown();
  }

  virtual std::uint16_t StartListener() {
    listener = std::make_unique<ListenerStandIn>();
    return listener->Port();
  }

  std::size_t connections() const { return log.hook->Records("[ExplorerNavigation] connected to websocket server").size(); }
  static std::vector<std::string> opened() {
    std::vector<std::string> items;
    for (const auto& c : platform::shell::testing::RecordedShellCalls())
      if (c.call == "ShellExecuteW") items.push_back(c.item);
    return items;
  }
  // The page of a folder of the default collection, as the browser gets it.
  std::string folderPage(const cldapi::EntryInfoRequest& e, const std::string& reason) const {
    return kWebApp + "/drive/" + uuid::format(e.Info.CollUUID) + "/" + uuid::format(e.Info.EntryUUID) +
           "/d?user_id=" + zx::url::query_escape(kDemoUser) + "&redirect_reason=" + reason;
  }

  usercontext::UserContextMap users;
  cldapi::testing::RecordedLog log;
  std::unique_ptr<ListenerStandIn> listener;
  drivehttp::ZxConfig linkConfig;
  zx::Cancellable linkCtx = zx::with_cancel(zx::Context());
  std::thread link;
};

TEST_F(NavigationInTheWorld, AViewOnlyFolderOpensItsPageWhileItsSubfolderBlanksTextAndOtherPlacesOpenNothing) {
  const auto shared = entryOfKind("DIR");
  placeholderOf("Shared", shared, 0);
  placeholderOf("Shared\\Sub", entryOfKind("DIR", shared.Info.EntryUUID), 0);
  user->Trackers->PathToIsViewOnly->Store(path("Shared"));

  // In order: each of the first four is handled before the last opens anything.
  listener->Navigate(path("Shared\\Sub"));
  listener->Navigate("   ");
  listener->Text("not a navigation");
  listener->Navigate("C:\\Users\\demo\\Documents");
  listener->Navigate(" " + path("Shared") + "\\ ");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !opened().empty(); }, 30s));
  EXPECT_EQ(opened(), std::vector<std::string>{folderPage(shared, "viewOnly")});

  auto failed = log.hook->Records("[ExplorerNavigation] failed to process navigation event");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(cldapi::testing::LoggedError(failed[0]), "navigation event path is empty");
  auto text = log.hook->Records("[ExplorerNavigation] received non-binary message, skipping");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].level, zx::log::Level::Error);
  EXPECT_EQ(std::get<std::int64_t>(text[0].fields.at("messageType")), 1);
  EXPECT_TRUE(log.hook->Logged("[ExplorerNavigation] no user context found for path, skipping"));
}

TEST_F(NavigationInTheWorld, EveryFolderOfACloudLockedUserOpensItsPageForTheLock) {
  const auto plain = entryOfKind("DIR");
  placeholderOf("Plain", plain, 0);
  const auto shared = entryOfKind("DIR");
  placeholderOf("Shared", shared, 0);
  user->Trackers->PathToIsViewOnly->Store(path("Shared"));
  user->SetCloudLockStatus(true);
  listener->Navigate(path("Plain"));
  listener->Navigate(path("Shared"));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return opened().size() == 2; }, 30s));
  EXPECT_EQ(opened(), (std::vector<std::string>{folderPage(plain, "cloudLocked"), folderPage(shared, "cloudLocked")}));
}

TEST_F(NavigationInTheWorld, AListenerThatWentAwayIsDialledAtOnceAndThenTwoSecondsLater) {
  const std::uint16_t port = listener->Port();
  listener->Stop();
  constexpr std::string_view failedDial = "[ExplorerNavigation] connect failed, retrying";
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !log.hook->Records(failedDial).empty(); }, 30s));
  EXPECT_TRUE(log.hook->Logged("[ExplorerNavigation] connection closed, reconnecting"));
  listener = std::make_unique<ListenerStandIn>(port);
  ASSERT_EQ(listener->Port(), port);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return connections() == 2; }, 30s));

  const auto failed = log.hook->Records(failedDial);
  ASSERT_EQ(failed.size(), 1u);
  const auto connected = log.hook->Records("[ExplorerNavigation] connected to websocket server");
  const auto waited = connected[1].time - failed[0].time;
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 4s);
  // The new connection carries navigations as the first did.
  const auto shared = entryOfKind("DIR");
  placeholderOf("Shared", shared, 0);
  user->Trackers->PathToIsViewOnly->Store(path("Shared"));
  listener->Navigate(path("Shared"));
  EXPECT_TRUE(zx::testing::WaitFor([&] { return opened().size() == 1; }, 30s));
}

// The navigation listener itself, as a program on a free port, following the stand-in Explorer's
// windows that desktop_driver opens.
class NavigationFromTheListenerProgram : public NavigationInTheWorld {
 protected:
  std::uint16_t StartListener() override {
    ChildOptions options;
    options.env = {"NAVWATCH_PORT=0", "LOCALAPPDATA=" + std::string(dir / "navwatch"), "NO_COLOR=1"};
    auto started = ChildProcess::Start({ZX_NAVWATCH_BIN, "--stdout"}, options);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return 0;
    navwatch = std::move(*started);
    auto ready = navwatch->WaitForLine("READY_WS_URL:ws://127.0.0.1:", 20s);
    EXPECT_TRUE(ready) << ready.error().message();
    return ready ? static_cast<std::uint16_t>(std::stoi(ready->substr(ready->rfind(':') + 1))) : 0;
  }
  void TearDown() override {
    NavigationInTheWorld::TearDown();
    if (navwatch) {
      navwatch->Interrupt();
      EXPECT_EQ(navwatch->Wait(), 0);
    }
  }
  // Opens an Explorer window on a Windows path, as the user does.
  static void OpenWindow(std::uint64_t hwnd, std::string windowsPath) {
    std::replace(windowsPath.begin(), windowsPath.end(), '\\', '/');
    auto driver = ChildProcess::Start(
        {ZX_DESKTOP_DRIVER_BIN, "open", "--hwnd", std::to_string(hwnd), "--url", "file:///" + windowsPath});
    ASSERT_TRUE(driver);
    EXPECT_EQ((*driver)->Wait(), 0);
  }

  std::unique_ptr<ChildProcess> navwatch;
};

TEST_F(NavigationFromTheListenerProgram, AViewOnlyFolderOpenedInExplorerOpensItsPage) {
  const auto shared = entryOfKind("DIR");
  placeholderOf("Shared", shared, 0);
  const auto plain = entryOfKind("DIR");
  placeholderOf("Plain", plain, 0);
  user->Trackers->PathToIsViewOnly->Store(path("Shared"));
  OpenWindow(501, path("Plain"));
  ASSERT_TRUE(navwatch->WaitForLine("NAV:" + path("Plain"), 10s));
  OpenWindow(502, path("Shared"));
  ASSERT_TRUE(navwatch->WaitForLine("NAV:" + path("Shared"), 10s));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !opened().empty(); }, 30s));
  EXPECT_EQ(opened(), std::vector<std::string>{folderPage(shared, "viewOnly")});
}

}  // namespace
}  // namespace zx::skyfold::testing
