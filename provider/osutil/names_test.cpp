/*
 * Tests the rules on names and paths, and the code that relies on them: segment validation,
 * joining server names, the never-synchronised and temporary names, containment of one path in
 * another, the write-block tracker and the walk over folder entries. Most cases are tables of
 * input and expected answer, so a new rule usually needs only a new row. The temp-file test also
 * reads recorded log entries, which show how far a name got through the checks.
 */
#include "provider/osutil/names.hpp"

#include <gtest/gtest.h>

#include "provider/cldapi/test_support.hpp"
#include "provider/osutil/entries.hpp"
#include "provider/osutil/paths.hpp"
#include "provider/osutil/segment.hpp"
#include "provider/osutil/write_block.hpp"

namespace zx::skyfold::osutil {
namespace {

// Besides the verdict, the reason is compared, so the order of the checks is fixed too: "con."
// must report its trailing dot and not the device name, and "a|b*" its first bad character.
TEST(PathSegment, ChecksRunInOrderAndDeviceNamesIncludeWhatWindowsOpensAsDevices) {
  struct Case {
    std::string segment;
    std::string reason;  // "" when valid
  };
  // A device name counts with any extension, in any case, and with a space before the dot, as in
  // "CON .txt". COM and LPT take exactly one digit, 0 included, and the superscript one counts as
  // a digit; "COM10" and "CONSOLE" are therefore ordinary names. The byte 0x7f is not refused as a
  // control character.
  const Case cases[] = {
      {"", "empty segment"},
      {".", "relative path segment"},
      {"..", "relative path segment"},
      {"a ", "trailing space"},
      {"a.", "trailing dot"},
      {"con.", "trailing dot"},
      {"a\tb", "control character"},
      {"a:b", "invalid character ':'"},
      {"a\\b", "invalid character '\\\\'"},
      {"a\"b", "invalid character '\"'"},
      {"a|b*", "invalid character '|'"},
      {"con", "reserved device name"},
      {"Con.txt", "reserved device name"},
      {"COM1.tar.gz", "reserved device name"},
      {"LPT9.log", "reserved device name"},
      {"CON .txt", "reserved device name"},
      {"COM0", "reserved device name"},
      {"lpt0.txt", "reserved device name"},
      {"CONIN$", "reserved device name"},
      {"conout$.log", "reserved device name"},
      {"CLOCK$", "reserved device name"},
      {"COM\u00b9", "reserved device name"},
      {"CONSOLE", ""},
      {"COM10", ""},
      {"report.docx", ""},
      {"caf\u00e9 \u00fcber\x7f", ""},
  };
  for (const auto& c : cases) {
    auto s = ValidateWindowsPathSegment(c.segment);
    if (c.reason.empty()) {
      EXPECT_TRUE(s.has_value()) << c.segment << ": " << s.error().message();
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.segment;
    // The error carries a typed detail, so callers can read reason and segment without parsing the
    // message.
    const auto* detail = s.error().detail<InvalidWindowsPathSegmentError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Reason, c.reason) << c.segment;
    EXPECT_EQ(detail->Segment, c.segment);
  }
  // The segment has both a tab and a colon; the control character is reported, and the message
  // shows the tab escaped.
  EXPECT_EQ(ValidateWindowsPathSegment("a\tb:").error().message(),
            "invalid Windows path segment \"a\\tb:\": control character");
}

TEST(PathSegment, AServerNameJoinsOnlyAsOneChildOfItsFolder) {
  EXPECT_EQ(JoinServerName("C:\\r\\Docs", "plan.txt").value_or(""), "C:\\r\\Docs\\plan.txt");
  // Each of these would climb out of the folder, name something deeper, or break a segment rule,
  // so the join must fail and not repair the name.
  for (const char* name : {"..\\x", "..", "a\\b", "a/b", "a:b", "CON .txt", "", "x."}) {
    EXPECT_FALSE(JoinServerName("C:\\r\\Docs", name).has_value()) << name;
  }
}

TEST(Names, NeverSynchronisedNames) {
  zx::log::Entry log;
  // Between them the names reach the system list, the extensions, the program patterns and the
  // segment check. "Makefile" is here for its empty extension; "CON .txt" and "a:b.txt" look like
  // normal files and fall only to the segment check.
  const std::string never[] = {
      "Desktop.INI", "THUMBS.DB", ".ds_store", "Icon\r", "~$report.docx", "~WRL0001.tmp", "budget.xlsx.crdownload",
      "drawing.DWL2", "part.CATPart.bck", "#plan.dxf", "a.bak", "model.FCStd.0F8FAD5B-D9CB-469F-A165-70867728950E",
      "Makefile", "a.tmp", "a.TMP", "deck.pptx#", "doc.do_", "mail.pst.tmp", "x.~tmp", "video.mp4.part", "ppt12.tmp",
      "#Ta01.tmp", ".~lock.a.odt#", "CON .txt", "a:b.txt"};
  for (const auto& name : never) EXPECT_TRUE(DoNotUploadFilename("C:\\r\\" + name, false, log)) << name;
  // ".gitignore" passes because its leading dot gives it a non-empty extension, and "a.Tmp"
  // because that mixed spelling is not listed.
  for (const char* name : {".gitignore", "report.docx", "a.Tmp", "notes.txt"}) {
    EXPECT_FALSE(DoNotUploadFilename(name, false, log)) << name;
  }
  // The same names given as folders are kept: neither the extension nor its absence counts for a
  // folder.
  EXPECT_FALSE(DoNotUploadFilename("C:\\r\\build.tmp", true, log));
  EXPECT_FALSE(DoNotUploadFilename("C:\\r\\Makefile", true, log));
  // The UUID after ".fcstd." must have the UUID shape.
  EXPECT_FALSE(DoNotUploadFilename("model.fcstd.0f8fad5b-d9cb-469f-a165-70867728950", false, log));
  // The length is the right 36, but index 8 holds an underscore where a hyphen must be.
  EXPECT_FALSE(DoNotUploadFilename("model.fcstd.0f8fad5b_d9cb-469f-a165-70867728950e", false, log));
}

TEST(Names, TempFilesAndTheLocalAppDataTempFolder) {
  cldapi::testing::RecordedLog recorded;
  const zx::log::Entry log = recorded.Entry();
  // With no option given, a missing extension proves nothing; the next call says it is a file, and
  // the same path becomes temporary.
  EXPECT_FALSE(IsTempFile("C:\\r\\Makefile", log));
  EXPECT_TRUE(IsTempFile("C:\\r\\Makefile", log, {WithIsDir(false)}));
  EXPECT_FALSE(IsTempFile("C:\\r\\a.tmp", log, {WithIsDir(true)}));
  // The dot belongs to the folder "r.d", so the extension is still empty.
  EXPECT_FALSE(IsTempFile("C:\\r.d\\Makefile", log));
  // Covers mixed case, forward slashes and a ".." that must be resolved before the folder is
  // looked for.
  for (const char* path : {"C:\\Users\\u\\AppData\\Local\\Temp\\report.docx", "c:/users/u/appdata/LOCAL/temp/x/y.txt",
                           "C:\\Users\\u\\AppData\\Local\\Temp\\..\\Temp\\a.docx"}) {
    EXPECT_TRUE(IsUnderLocalAppDataTemp(path)) << path;
    EXPECT_TRUE(IsTempFile(path, log)) << path;
    EXPECT_FALSE(IsTempFile(path, log, {WithIsDir(true)})) << path;
  }
  EXPECT_FALSE(IsUnderLocalAppDataTemp("C:\\Users\\u\\AppData\\Local\\Temp"));
  EXPECT_EQ(NormalizeWindowsPath("C:/Users//U/./AppData/x/../Local"), "c:\\users\\u\\appdata\\local");
  // Only a name that reaches the last group of tests is recorded, with its own fields; the
  // caller's entry is left as it was.
  const auto records = recorded.hook->Records("[TEMP_DETECTION]");
  // The two records come from the calls without options on the Makefile paths. The other calls
  // return earlier, at the folder, location or extension test, and write none.
  ASSERT_EQ(records.size(), 2u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(std::get<std::string>(records[i].fields.at("fullPath")), i == 0 ? "C:\\r\\Makefile" : "C:\\r.d\\Makefile");
    EXPECT_EQ(std::get<std::string>(records[i].fields.at("ext")), "");
    EXPECT_EQ(std::get<bool>(records[i].fields.at("isTempFile")), false);
  }
  EXPECT_TRUE(log.fields().empty());
}

TEST(Paths, SubPathOrEqual) {
  zx::log::Entry log;
  struct Case {
    const char* base;
    const char* target;
    bool inside;
  };
  // A common text prefix is not enough: "C:\ab" is outside "C:\a". A ".." element is resolved
  // first, so "C:\a\..\b" is outside, while "..a" and "..." are plain child names. A relative
  // target cannot be related to an absolute base and counts as outside.
  const Case cases[] = {
      {"C:\\A", "c:\\a", true},        {"C:\\a", "C:\\a\\b\\c", true}, {"C:\\a", "C:\\A\\B", true},
      {"C:\\a", "C:\\ab", false},      {"C:\\a", "D:\\a\\b", false},   {"C:\\a\\b", "C:\\a", false},
      {"C:\\a", "C:\\a\\..a", true},   {"C:\\a", "C:\\a\\..\\b", false}, {"C:\\a", "rel\\a", false},
      {"C:\\a", "C:\\a\\...", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSubPathOrEqual(c.base, c.target, log), c.inside) << c.base << " " << c.target;
}

TEST(WriteBlock, CausesPrintAndTheTrackerSharesItsMap) {
  EXPECT_EQ(String(WriteBlockCause::ZembrixLock), "ZembrixLock");
  EXPECT_EQ(String(WriteBlockCause::NoZembrixWriteAccess), "NoZembrixWriteAccess");
  // Numbers that match neither named cause must still print, as "Unknown".
  for (int v : {0, 3, -1, 99}) EXPECT_EQ(String(static_cast<WriteBlockCause>(v)), "Unknown") << v;

  WriteBlockTracker tracker = NewWriteBlockTracker();
  WriteBlockTracker copy = tracker;
  EXPECT_FALSE(GetWriteBlockTrackerItem("C:\\r\\a.docx", tracker).has_value());
  {
    // Stores through the copy and looks up through the original: both must point to one map and
    // one mutex. The guard's scope ends before the lookup.
    std::lock_guard lock(*copy.Mutex);
    copy.BlockedMap->Store("C:\\r\\a.docx", {"user-2", {}, {WriteBlockCause::ZembrixLock}});
  }
  auto item = GetWriteBlockTrackerItem("C:\\r\\a.docx", tracker);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->LockedByUserID, "user-2");
  // The key is matched with its case, unlike the path comparison above.
  EXPECT_FALSE(GetWriteBlockTrackerItem("C:\\r\\A.docx", tracker).has_value());
}

TEST(Entries, SkipsNeverSynchronisedNamesLogsFailuresAndStopsWhenAsked) {
  zx::log::Entry log;
  std::vector<platform::fs::FileInfo> entries(5);
  // One entry for each outcome: visited, skipped by name, failing in the callback, asking to stop,
  // and never reached.
  const char* names[] = {"a.txt", "~$a.docx", "bad.txt", "stop.txt", "after.txt"};
  for (int i = 0; i < 5; ++i) entries[i].name = names[i];
  std::vector<std::string> seen;
  bool halted = IterateEntriesReturnClose("C:\\r", entries, [&](const platform::fs::FileInfo& e, const std::string& path) -> zx::Result<bool> {
    seen.push_back(path);
    // An error from the callback does not end the walk; only a true result does.
    if (e.name == "bad.txt") return zx::fail("cannot");
    return e.name == "stop.txt";
  }, "[TEST]", log);
  EXPECT_TRUE(halted);
  EXPECT_EQ(seen, (std::vector<std::string>{"C:\\r\\a.txt", "C:\\r\\bad.txt", "C:\\r\\stop.txt"}));
  // The walk leaves entryPath on the caller's entry, holding the last path visited.
  const zx::log::Fields fields = log.fields();
  const auto* path = fields.contains("entryPath") ? std::get_if<std::string>(&fields.at("entryPath")) : nullptr;
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(*path, "C:\\r\\stop.txt");

  // Drops "stop.txt" and what follows, so the walk runs to its end and reports false.
  entries.resize(3);
  EXPECT_FALSE(IterateEntriesReturnClose("C:\\r", entries, [](const platform::fs::FileInfo&, const std::string&) -> zx::Result<bool> {
    return false;
  }, "[TEST]", log));
}

}  // namespace
}  // namespace zx::skyfold::osutil
