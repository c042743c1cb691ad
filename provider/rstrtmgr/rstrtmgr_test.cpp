#include "provider/rstrtmgr/rstrtmgr.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>

#include <fmt/format.h>

#include "platform/restartmgr/restartmgr.hpp"
#include "platform/win32/testing.hpp"
#include "standins/editor/driver.hpp"

namespace zx::skyfold::rstrtmgr {
namespace {

namespace rm = platform::restartmgr;

TEST(ProcessInfoText, FormsOfTypesAndProcesses) {
  const std::pair<std::uint32_t, const char*> types[] = {{0, "Unknown"},   {1, "MainWindow"}, {2, "OtherWindow"},
                                                         {3, "Service"},   {4, "Explorer"},   {5, "Console"},
                                                         {1000, "Critical"}, {7, "Unknown"}};
  for (auto [value, text] : types) EXPECT_EQ(AppType{value}.String(), text) << value;
  ProcessInfo viewer{4120, "Report Viewer", "", AppTypeMainWindow, true, "C:\\Tools\\viewer.exe"};
  ProcessInfo unknownImage{4120, "Report Viewer", "", AppTypeMainWindow, true, ""};
  ProcessInfo service{900, "Backup Service", "BkSvc", AppTypeService, false, ""};
  EXPECT_EQ(viewer.String(), "Report Viewer (pid 4120, MainWindow, C:\\Tools\\viewer.exe)");
  EXPECT_EQ(unknownImage.String(), "Report Viewer (pid 4120, MainWindow)");
  EXPECT_EQ(DescribeProcesses({service, viewer}),
            "Backup Service (pid 900, Service, service BkSvc); Report Viewer (pid 4120, MainWindow, C:\\Tools\\viewer.exe)");
}

class LockingProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZX_RESTARTMGR_WAIT_MS", "3000", 1);
    editor::UseControlDir(windows_.N("control"));
    std::filesystem::create_directories(windows_.N("docs/sub"));
  }
  std::string File(const std::string& rel) {
    std::ofstream(windows_.N(rel)) << rel;
    return windows_.N(rel);
  }
  Result<editor::Editor> Hold(const std::vector<std::string>& options, const std::vector<std::string>& paths) {
    return editor::Editor::Open(editor::EditorProgram(), options, paths);
  }
  log::Entry log_;
  platform::win32::testing::TempWindows windows_;
};

TEST_F(LockingProcessesTest, RefusesNoPathsAndFoldersBeforeAnySession) {
  rm::testing::ResetMostSessionsOpen();
  EXPECT_EQ(GetLockingProcesses({}, log_).error().message(), "no paths provided");
  auto folder = windows_.N("docs");
  EXPECT_EQ(GetLockingProcesses({folder}, log_).error().message(),
            "Restart Manager only supports files; path is a directory: " + folder);
  EXPECT_EQ(CloseLockingProcesses({folder}, false, false, log_).status.error().message(),
            "Restart Manager only supports files; path is a directory: " + folder);
  EXPECT_EQ(rm::testing::MostSessionsOpen(), 0u);
}

TEST_F(LockingProcessesTest, ListsHoldersWithTheirImages) {
  auto a = File("docs/a.txt");
  EXPECT_TRUE(GetLockingProcesses({a}, log_)->empty());
  EXPECT_TRUE(GetLockingProcesses({windows_.N("docs/missing.txt")}, log_)->empty());
  auto viewer = Hold({"--app-name", "Report Viewer", "--app-type", "1", "--restartable"}, {a});
  ASSERT_TRUE(viewer) << viewer.error().message();
  auto b = File("docs/b.txt");
  auto service = Hold({"--app-name", "Backup Service", "--app-type", "3", "--service", "BkSvc"}, {b});
  ASSERT_TRUE(service) << service.error().message();
  auto list = GetLockingProcesses({a, b}, log_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  std::sort(list->begin(), list->end(), [](auto& x, auto& y) { return x.AppName < y.AppName; });
  EXPECT_EQ((*list)[0].String(), fmt::format("Backup Service (pid {}, Service, service BkSvc)", service->pid()));
  EXPECT_EQ((*list)[1].AppName, "Report Viewer");
  EXPECT_TRUE((*list)[1].Restartable);
  EXPECT_TRUE((*list)[1].ExePath.ends_with("WINWORD.EXE")) << (*list)[1].ExePath;
  EXPECT_TRUE(viewer->Close());
  EXPECT_TRUE(service->Close());
}

TEST_F(LockingProcessesTest, ListThatKeepsGrowingGivesUp) {
  auto a = File("docs/a.txt");
  rm::testing::GrowListOnNextCalls(2);
  auto grown = GetLockingProcesses({a}, log_);
  ASSERT_TRUE(grown) << grown.error().message();  // asked again with the new size until it fitted
  rm::testing::GrowListOnNextCalls(UINT_MAX);
  auto endless = GetLockingProcesses({a}, log_);
  rm::testing::GrowListOnNextCalls(0);
  ASSERT_FALSE(endless);
  EXPECT_TRUE(endless.error().message().starts_with("RmGetList failed")) << endless.error().message();
}

TEST_F(LockingProcessesTest, ClosesGracefullyByForceAndRestarts) {
  auto a = File("docs/a.txt");
  auto none = CloseLockingProcesses({a}, false, true, log_);
  EXPECT_TRUE(none.status && none.processes.empty());

  auto stubborn = Hold({"--ignore-close"}, {a});
  ASSERT_TRUE(stubborn);
  ::setenv("ZX_RESTARTMGR_WAIT_MS", "200", 1);
  auto refused = CloseLockingProcesses({a}, false, false, log_);
  ASSERT_FALSE(refused.status);
  EXPECT_TRUE(refused.status.error().message().starts_with("RmShutdown failed"));
  ASSERT_EQ(refused.processes.size(), 1u);
  EXPECT_EQ(refused.processes[0].PID, static_cast<std::uint32_t>(stubborn->pid()));
  EXPECT_TRUE(stubborn->Running());
  EXPECT_TRUE(CloseLockingProcesses({a}, true, false, log_).status);
  EXPECT_FALSE(stubborn->Running());

  ::setenv("ZX_RESTARTMGR_WAIT_MS", "5000", 1);
  auto viewer = Hold({"--restartable"}, {a});
  ASSERT_TRUE(viewer);
  auto closed = CloseLockingProcesses({a}, false, true, log_);
  ASSERT_TRUE(closed.status) << closed.status.error().message();
  ASSERT_EQ(closed.processes.size(), 1u);
  EXPECT_FALSE(viewer->Running());
  auto again = editor::Editor::Find(a);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->pid(), viewer->pid());
  EXPECT_TRUE(again->Close());
}

TEST_F(LockingProcessesTest, FolderScanMapsHeldFilesWithBoundedSessions) {
  auto empty = GetLockingProcessesInDirectory(windows_.N("docs"), log_);
  EXPECT_TRUE(empty.status && empty.locks.empty());
  EXPECT_EQ(GetLockingProcessesInDirectory(File("docs/x.txt"), log_).status.error().message(),
            "path is not a directory: " + windows_.N("docs/x.txt"));
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) files.push_back(File(fmt::format("docs/sub/f{:02}.txt", i)));
  auto held = Hold({}, {files[3], files[39]});
  ASSERT_TRUE(held);
  rm::testing::ResetMostSessionsOpen();
  auto scan = GetLockingProcessesInDirectory(windows_.N("docs"), log_);
  ASSERT_TRUE(scan.status) << scan.status.error().message();
  ASSERT_EQ(scan.locks.size(), 2u);
  EXPECT_EQ(scan.locks.begin()->first, files[3]);
  EXPECT_EQ(scan.locks.begin()->second.at(0).PID, static_cast<std::uint32_t>(held->pid()));
  EXPECT_LE(rm::testing::MostSessionsOpen(), 16u);
  // The kernel32 walk takes the drive-letter form of the folder.
  auto kernel32 = GetLockingProcessesInDirectory("C:\\docs", log_, {WithKernel32Traversal()});
  ASSERT_TRUE(kernel32.status) << kernel32.status.error().message();
  ASSERT_EQ(kernel32.locks.size(), 2u);
  EXPECT_EQ(kernel32.locks.begin()->first, "C:\\docs\\sub\\f03.txt");

  // Every file's failure is told, one line each: a few files show it, as each asks nine times.
  std::filesystem::create_directories(windows_.N("few"));
  for (int i = 0; i < 3; ++i) File(fmt::format("few/f{}.txt", i));
  rm::testing::GrowListOnNextCalls(UINT_MAX);
  auto failed = GetLockingProcessesInDirectory(windows_.N("few"), log_);
  rm::testing::GrowListOnNextCalls(0);
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(std::count(failed.status.error().message().begin(), failed.status.error().message().end(), '\n'), 2);
  EXPECT_TRUE(held->Close());
}

}  // namespace
}  // namespace zx::skyfold::rstrtmgr
