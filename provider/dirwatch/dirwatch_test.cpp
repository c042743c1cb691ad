#include <cstring>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "common/test_wait.hpp"
#include "platform/dirchanges/dirchanges.hpp"
#include "platform/dirchanges/port.hpp"
#include "platform/win32/testing.hpp"
#include "provider/dirwatch/watcher.hpp"

namespace zx::skyfold::dirwatch {
namespace {

namespace sfs = std::filesystem;
namespace dc = platform::dirchanges;
using zx::testing::WaitFor;

TEST(DirwatchOp, TextListsRemoveBeforeWrite) {
  struct Case {
    std::uint32_t op;
    const char* text;
  } cases[] = {{0, ""}, {Create | Write, "CREATE|WRITE"}, {Write | Remove, "REMOVE|WRITE"},
               {Rename | Chmod | Create, "CREATE|RENAME|CHMOD"}};
  for (const auto& c : cases) EXPECT_EQ(OpString(c.op), c.text) << c.op;
  Event e{"C:\\r\\b", Rename, "C:\\r\\a", 42};
  EXPECT_EQ(e.String(), "newpath=C:\\r\\b, oldpath=C:\\r\\a, op=RENAME, eventID=42");
  EXPECT_EQ(e.GetPath(), "C:\\r\\b");
}

// A watcher on C:\root whose events and errors are drained by a thread of their own.
class DirwatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sfs::create_directories(win_.N("root/sub"));
    auto w = NewWatcher();
    ASSERT_TRUE(w) << w.error().message();
    watcher_ = std::move(*w);
    drain_ = std::thread([this] {
      std::thread errs([this] {
        while (auto e = watcher_->Errors().receive()) {
          std::lock_guard lock(mu_);
          errors_.push_back(e->message());
        }
      });
      while (auto e = watcher_->Events().receive()) {
        std::lock_guard lock(mu_);
        events_.push_back(*e);
      }
      errs.join();
    });
    ASSERT_TRUE(watcher_->Add(root_)) << "add";
  }
  void TearDown() override {
    EXPECT_TRUE(watcher_->Close());
    drain_.join();
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  bool HasEvent(const std::string& name, std::uint32_t op) {
    for (const auto& e : Events()) {
      if (e.Name == name && e.Op == op) return true;
    }
    return false;
  }
  const Event* Find(const std::vector<Event>& es, const std::string& name) {
    for (const auto& e : es) {
      if (e.Name == name) return &e;
    }
    return nullptr;
  }

  platform::win32::testing::TempWindows win_;
  std::string root_ = R"(C:\root)";
  std::unique_ptr<Watcher> watcher_;
  std::thread drain_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> errors_;
};

TEST_F(DirwatchTest, FileChangesBecomeEventsWithFullPaths) {
  win_.volumes().Put("root/sub/a.txt", "x");
  ASSERT_TRUE(WaitFor([&] { return HasEvent(R"(C:\root\sub\a.txt)", Create); }));
  sfs::rename(win_.N("root/sub/a.txt"), win_.N("root/sub/b.txt"));
  ASSERT_TRUE(WaitFor([&] { return HasEvent(R"(C:\root\sub\b.txt)", Rename); }));
  auto es = Events();
  const Event* renamed = Find(es, R"(C:\root\sub\b.txt)");
  EXPECT_EQ(renamed->OldName, R"(C:\root\sub\a.txt)");
  int renames = 0;
  for (const auto& e : es) renames += (e.Op & Rename) ? 1 : 0;
  EXPECT_EQ(renames, 1) << "the old name alone gives no event";
  sfs::remove(win_.N("root/sub/b.txt"));
  ASSERT_TRUE(WaitFor([&] { return HasEvent(R"(C:\root\sub\b.txt)", Remove); }));
  EXPECT_NE(Events().back().ID, 0u);
}

TEST_F(DirwatchTest, AnOldNameWithoutItsNewNameIsDropped) {
  ASSERT_EQ(dc::testing::InjectRecords(root_, {{dc::Action::RenamedOldName, "x1"},
                                              {dc::Action::RenamedOldName, "x2"},
                                              {dc::Action::RenamedNewName, "y"},
                                              {dc::Action::RenamedOldName, "z"},
                                              {dc::Action::Modified, "w"}}),
            1);
  ASSERT_TRUE(WaitFor([&] { return HasEvent(R"(C:\root\w)", Write); }));
  auto es = Events();
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].Name, R"(C:\root\y)");
  EXPECT_EQ(es[0].OldName, R"(C:\root\x2)") << "two old names keep the second";
  EXPECT_EQ(es[1].OldName, "") << "a pending old name is discarded by a record of another kind";
}

TEST_F(DirwatchTest, OverflowGivesTheOverflowEventThenTheError) {
  ASSERT_EQ(dc::testing::InjectOverflow(root_), 1);
  // The event and the error travel on two channels, each drained by its own reader.
  ASSERT_TRUE(WaitFor([&] { return !Errors().empty() && !Events().empty(); }));
  auto es = Events();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].Name, "");
  EXPECT_EQ(OpString(es[0].Op), "");
  EXPECT_EQ(Errors(), std::vector<std::string>{"short read in readEvents()"});
  win_.volumes().Put("root/after", "x");
  EXPECT_TRUE(WaitFor([&] { return HasEvent(R"(C:\root\after)", Create); })) << "the read is restarted";
}

// One record: next offset, action, name length in bytes (as stated), then the name's bytes.
std::string Record(dc::DWORD next, dc::DWORD action, dc::DWORD stated, std::u16string_view name) {
  std::string out(12, '\0');
  std::memcpy(out.data(), &next, 4);
  std::memcpy(out.data() + 4, &action, 4);
  std::memcpy(out.data() + 8, &stated, 4);
  out.append(reinterpret_cast<const char*>(name.data()), name.size() * 2);
  return out;
}

TEST_F(DirwatchTest, ARecordThatStatesMoreThanTheReadHoldsIsAnErrorNotARead) {
  struct Case {
    std::string what, bytes;
  } cases[] = {
      {"a name longer than the read", Record(0, 3, 0x7FFFFFF0, u"a")},
      {"a second record cut inside its header", Record(14, 3, 2, u"b") + std::string(6, '\0')},
      {"a second record whose name runs past the read", Record(14, 3, 2, u"c") + Record(0, 3, 400, u"d")},
  };
  std::size_t errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(dc::testing::InjectRawRecords(root_, c.bytes), 1);
    ASSERT_TRUE(WaitFor([&] { return Errors().size() == errors + 1; }));
    EXPECT_EQ(Errors().back(), "a directory change record runs past the bytes read, events have likely been missed.");
    ++errors;
  }
  // Events and errors travel on two channels: an event may come after the error that followed it.
  EXPECT_TRUE(WaitFor([&] { return HasEvent(R"(C:\root\b)", Write); })) << "the records before a cut one count";
  win_.volumes().Put("root/after", "x");
  EXPECT_TRUE(WaitFor([&] { return HasEvent(R"(C:\root\after)", Create); })) << "the read is restarted";
}

TEST_F(DirwatchTest, TwoSpellingsOfOneFolderShareOneWatch) {
  ASSERT_TRUE(watcher_->Add(R"(c:\ROOT\)"));
  win_.volumes().Put("root/one", "x");
  ASSERT_TRUE(WaitFor([&] { return HasEvent(R"(C:\root\one)", Create); }));
  win_.volumes().Put("root/two", "x");
  ASSERT_TRUE(WaitFor([&] { return HasEvent(R"(C:\root\two)", Create); }));
  int creates = 0;
  for (const auto& e : Events()) creates += e.Op == Create ? 1 : 0;
  EXPECT_EQ(creates, 2);
}

TEST_F(DirwatchTest, AWatchedFolderThatGoesAwayIsOneRemove) {
  sfs::rename(win_.N("root"), win_.N("elsewhere"));
  ASSERT_TRUE(WaitFor([&] { return HasEvent(root_, Remove); }));
  EXPECT_TRUE(Errors().empty()) << Errors().front();
}

TEST_F(DirwatchTest, ClosingTwiceAndAddingAfterwards) {
  EXPECT_TRUE(watcher_->Close());
  EXPECT_TRUE(watcher_->Close());
  auto st = watcher_->Add(root_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "watcher already closed");
  EXPECT_TRUE(watcher_->Events().closed());
}

TEST(DirwatchAdd, FailuresNameTheSystemCall) {
  platform::win32::testing::TempWindows win;
  auto w = NewWatcher();
  ASSERT_TRUE(w);
  auto st = (*w)->Add(R"(C:\missing)");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("GetFileAttributes: ")) << st.error().message();
  st = (*w)->Remove(R"(C:\)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(can't remove non-existent watch for: C:\)");
}

}  // namespace
}  // namespace zx::skyfold::dirwatch
