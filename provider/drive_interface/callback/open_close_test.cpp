#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"
#include "platform/fs/testing.hpp"
#include "provider/drive_interface/callback/open_close.hpp"

namespace zx::skyfold::callback {
namespace {

// Only opens of real files by applications reach the open debouncer.
TEST(OpenCompletionFilter, OnlyFilesOpenedByApplicationsAreQueued) {
  platform::fs::testing::TempFolder dir;
  const std::string doc = dir / "report.docx", folder = dir / "Folder", ini = dir / "desktop.ini";
  ASSERT_TRUE(platform::fs::WriteFile(doc, "a document"));
  ASSERT_TRUE(platform::fs::WriteFile(ini, "[.ShellClassInfo]"));
  ASSERT_TRUE(platform::fs::MkdirAll(folder));
  struct Case {
    std::string path, image, kind;
    bool queued;
  } cases[] = {
      {doc, "C:\\Program Files\\Office\\WINWORD.EXE", "FILE", true},
      {doc, "C:\\Windows\\EXPLORER.exe", "FILE", false},
      {doc, "C:\\Program Files\\Zembrix\\skyfold.exe", "FILE", false},
      {doc, "C:\\Windows\\System32\\SearchProtocolHost.exe", "FILE", false},
      {doc, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.exe", "FILE", false},
      {ini, "C:\\Program Files\\Office\\WINWORD.EXE", "FILE", false},
      {folder, "C:\\Program Files\\Office\\WINWORD.EXE", "DIR", false},
      {dir / "gone.docx", "C:\\Program Files\\Office\\WINWORD.EXE", "FILE", false},
  };
  for (const auto& c : cases) {
    zx::Channel<cldapi::RequestContext> toDebouncer(4);
    cldapi::NotifyOpenCompletionRequest request;
    request.FullPath = c.path;
    request.ProcessInfo.ImagePath = c.image;
    request.EntryInfo.DriveFSType = c.kind;
    auto filtered = notifyOpenCompletionHandler(zx::Context(), toDebouncer, {}, request);
    ASSERT_TRUE(filtered) << c.path << " " << c.image << ": " << filtered.error().message();
    auto queued = toDebouncer.try_receive();
    EXPECT_EQ(queued.has_value(), c.queued) << c.path << " " << c.image;
    if (queued) {
      EXPECT_EQ(queued->FullPath, c.path);
    }
  }
}

}  // namespace
}  // namespace zx::skyfold::callback
