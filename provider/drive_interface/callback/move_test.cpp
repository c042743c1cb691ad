#include <gtest/gtest.h>

#include "provider/drive_interface/callback/rename.hpp"

namespace zx::skyfold::callback {
namespace {

TEST(AcrobatTempPDFMove, OnlyAcrobatMovingAPDFIntoATempFileOfItsSandboxIsTheSavePattern) {
  const std::string sandbox = "C:\\Users\\demo\\AppData\\Local\\Temp\\acrobat_sbx\\A9Rx1.tmp";
  struct Case {
    const char* why;
    std::string kind, from, to, image;
    bool pattern;
  } cases[] = {
      {"Acrobat's save", "FILE", "C:\\sync\\r\\Report.PDF", sandbox, "C:\\Program Files\\Adobe\\Acrobat.exe", true},
      {"the reader", "FILE", "C:\\sync\\r\\a.pdf", sandbox, "C:\\Adobe\\AcroRd32.exe", true},
      {"another program", "FILE", "C:\\sync\\r\\a.pdf", sandbox, "C:\\Windows\\explorer.exe", false},
      {"not a PDF", "FILE", "C:\\sync\\r\\a.docx", sandbox, "C:\\Adobe\\Acrobat.exe", false},
      {"not into a temporary file", "FILE", "C:\\sync\\r\\a.pdf",
       "C:\\Users\\demo\\AppData\\Local\\Temp\\acrobat_sbx\\a.pdf", "C:\\Adobe\\Acrobat.exe", false},
      {"outside the sandbox", "FILE", "C:\\sync\\r\\a.pdf", "C:\\Users\\demo\\AppData\\Local\\Temp\\A9Rx1.tmp",
       "C:\\Adobe\\Acrobat.exe", false},
      {"a sandbox-like name", "FILE", "C:\\sync\\r\\a.pdf",
       "C:\\Users\\demo\\AppData\\Local\\Temp\\acrobat_sbx2\\A9Rx1.tmp", "C:\\Adobe\\Acrobat.exe", false},
      {"outside the temporary folder", "FILE", "C:\\sync\\r\\a.pdf", "C:\\Other\\acrobat_sbx\\A9Rx1.tmp",
       "C:\\Adobe\\Acrobat.exe", false},
      {"a folder", "DIR", "C:\\sync\\r\\a.pdf", sandbox, "C:\\Adobe\\Acrobat.exe", false},
  };
  for (const auto& c : cases) {
    cldapi::NotifyRenameOrMoveRequest r;
    r.EntryInfo.DriveFSType = c.kind;
    r.FullPath = c.from;
    r.FullTargetPath = c.to;
    r.ProcessInfo.ImagePath = c.image;
    EXPECT_EQ(isAcrobatTempPDFMovePattern(r), c.pattern) << c.why;
  }
}

}  // namespace
}  // namespace zx::skyfold::callback
