// The callbacks, execute operations and the driver, with the demo provider's entries on a root
// in a temporary volume.

#include "platform/cfapi/driver.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "platform/cfapi/demo/demo_provider.hpp"
#include "platform/cfapi/driver_socket.hpp"
#include "platform/cfapi/journal.hpp"
#include "platform/cfapi/testing.hpp"
#include "platform/fs/access_gate.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/cloud_item.hpp"
#include "platform/win32/find.hpp"

namespace zx::platform::cfapi {
namespace {

using demo::DemoProvider;
using demo::Request;
using testing::H;
using namespace std::chrono_literals;
using zx::testing::WaitFor;

// 5 MiB, which is 1280 blocks of 4096 bytes. In pieces of 2 MiB it takes three transfers, the last
// of them 1 MiB, so the tests see full pieces and a shorter one.
constexpr std::int64_t kBig = 5 * 1024 * 1024;
// Its low 16 bits, 0x18E, are the system code whose message ACancelledReadRefusesItsNextTransfer
// checks.
const HRESULT kCanceled = H(0x8007018E);

// Gives a test its own temporary volume, with the provider's files under `source` and the sync
// root at C:\r. Tests come in two styles: with Demo(true) the provider answers by itself and the
// test looks at the journal or Seen(); with Demo(false) the test takes the requests and answers
// them by hand, so the driver call that waits for the answer has to run on another thread.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = win.volumes().root() + "/source";
    std::filesystem::create_directories(source + "/docs");
    std::filesystem::create_directories(win.N("r"));
    // The fixed seed gives the same bytes on each run. Random bytes make a block that lands at the
    // wrong offset show up in a comparison, which a repeating pattern could hide.
    std::mt19937 gen(7);
    big.resize(kBig);
    for (auto& c : big) c = static_cast<char>(gen());
    Put(source + "/big.bin", big);
    Put(source + "/small.txt", "hello");
    Put(source + "/docs/a.txt", "alpha");
    // The timeout, the journal and the faults belong to the whole program, not to the fixture.
    // They are set afresh here because some tests shorten the timeout to 200 ms and would
    // otherwise hand that on to the next test.
    driver::SetTimeout(10s);
    ClearJournal();
    SetCallbackFaults({});
  }
  void TearDown() override { SetCallbackFaults({}); }

  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  // Starting the provider also registers and connects the root. A failed start is recorded as a
  // test failure and gives null, so a caller that goes on to use the pointer relies on the start
  // having worked.
  std::unique_ptr<DemoProvider> Demo(bool answer) {
    auto p = DemoProvider::Start({"C:\\r", source, "user-1", answer});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    return p ? std::move(*p) : nullptr;
  }

  // The root's placeholders, created by a provider that answers.
  void Populate() {
    // This creates the root's own level and no more: docs becomes a placeholder whose contents are
    // fetched when it is first listed. File data stays off the disk, so a later read has something
    // to fetch.
    auto p = Demo(true);
    std::vector<std::string> names;
    ASSERT_EQ(driver::List("C:\\r", &names), S_OK);
    // Stopping first means that calls this provider is still making are wiped by the clear below
    // and do not count as the test's. Afterwards the placeholders remain, with no connection
    // behind them.
    p->Stop();
    ClearJournal();
  }

  // The meaning of `type` depends on the kind: a callback type for kCallback, an operation type
  // for kExecute, and 0 for kProgress. Both must therefore match.
  static std::vector<JournalEntry> Entries(JournalEntry::Kind kind, std::uint32_t type) {
    std::vector<JournalEntry> out;
    for (auto& e : Journal()) {
      if (e.kind == kind && e.type == type) out.push_back(e);
    }
    return out;
  }

  // The placeholder state bits of C:\<rel> (given with slashes), as its attributes tell them.
  static CF_PLACEHOLDER_STATE StateOf(const char* rel) {
    // Opening for the attributes alone asks for no data, so looking at the state does not hydrate
    // the file. Without FILE_FLAG_BACKUP_SEMANTICS this suits files, not folders.
    HANDLE h = win32::CreateFileW(win32::testing::TempWindows::W(rel).c_str(), win32::FILE_READ_ATTRIBUTES,
                                  testing::kShareAll, nullptr, win32::OPEN_EXISTING, 0, nullptr);
    win32::FILE_ATTRIBUTE_TAG_INFO tag{};
    win32::GetFileInformationByHandleEx(h, win32::FileAttributeTagInfo, &tag, sizeof tag);
    win32::CloseHandle(h);
    return CfGetPlaceholderStateFromAttributeTag(tag.FileAttributes, tag.ReparseTag);
  }

  // A read of big.bin, on a thread of its own.
  static std::future<HRESULT> ReadBig() {
    // A future from std::async waits in its destructor, so a test that returns early still ends
    // after this read does. The driver's timeout bounds that wait.
    return std::async(std::launch::async, [] { return driver::Read("C:\\r\\big.bin", nullptr); });
  }

  // Requests of other types that come first are dropped, so types must be taken in the order in
  // which they are raised. The 10 s apply to one wait, not to the whole search. A timeout records
  // a failure and returns an empty Request.
  static Request Take(DemoProvider& p, CF_CALLBACK_TYPE type) {
    for (;;) {
      auto r = p.Next(10s);
      EXPECT_TRUE(r.has_value()) << "no request of type " << type;
      if (!r) return {};
      if (r->type == type) return *r;
    }
  }

  static constexpr HRESULT S_OK = win32::S_OK;
  win32::testing::TempWindows win;
  std::string source;
  std::string big;
};

TEST_F(DriverTest, ConnectionNeedsARegisteredRootAndIsOnePerRoot) {
  CF_CALLBACK_REGISTRATION table[] = {{CF_CALLBACK_TYPE_NONE, nullptr}};
  // Starts out nonzero, so that the check for 0 below shows that the failed connect cleared it.
  CF_CONNECTION_KEY key = 7;
  EXPECT_EQ(CfConnectSyncRoot(win32::testing::TempWindows::W("r").c_str(), table, nullptr, 0, &key), H(0x80070186));
  EXPECT_EQ(key, 0);
  auto p = Demo(false);
  ASSERT_NE(p->key(), 0);
  // The root is registered by now, so this refusal comes from the connection that the demo
  // provider holds, and it has a different code from the one above.
  EXPECT_EQ(CfConnectSyncRoot(win32::testing::TempWindows::W("r").c_str(), table, nullptr, 0, &key), H(0x8007017A));
  // One past the live key names no connection.
  EXPECT_EQ(CfDisconnectSyncRoot(p->key() + 1), win32::E_INVALIDARG);
}

TEST_F(DriverTest, ReadHydratesAFileThroughOneFetch) {
  Populate();
  const std::string file = win.N("r/big.bin");
  struct stat before {};
  // Taken while the file is still a placeholder without data, to show later that filling it leaves
  // the modification time alone.
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  auto p = Demo(true);
  std::string data;
  ASSERT_EQ(driver::Read("C:\\r\\big.bin", &data), S_OK);
  EXPECT_TRUE(data == big);

  auto fetches = Entries(JournalEntry::Kind::kCallback, CF_CALLBACK_TYPE_FETCH_DATA);
  // One request covers all 5 MiB; cutting it into pieces is the provider's doing, as the three
  // transfers below show.
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].offset, 0);
  EXPECT_EQ(fetches[0].length, kBig);
  // Read was called on the test's own thread, so a different id shows that the callback was raised
  // on another one.
  EXPECT_NE(fetches[0].thread, std::this_thread::get_id());
  auto seen = p->Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
  // The path starts at the volume's root and has no drive letter, while the identity is the name
  // that the provider gave the placeholder, relative to its source.
  EXPECT_EQ(seen[0].path, "\\r\\big.bin");
  EXPECT_EQ(seen[0].identity, "/big.bin");
  // No process was passed to Read, so this is the image path that a default Process has.
  EXPECT_EQ(seen[0].image_path, "C:\\Windows\\explorer.exe");
  // The read ends once the bytes are on disk, which can be before the provider's last transfer
  // and progress report have returned and been recorded.
  EXPECT_TRUE(WaitFor([&] {
    return Entries(JournalEntry::Kind::kExecute, CF_OPERATION_TYPE_TRANSFER_DATA).size() >= 3 &&
           Entries(JournalEntry::Kind::kProgress, 0).size() >= 3;
  }));
  std::vector<std::int64_t> offsets;
  for (auto& e : Entries(JournalEntry::Kind::kExecute, CF_OPERATION_TYPE_TRANSFER_DATA)) {
    EXPECT_EQ(e.result, S_OK);
    offsets.push_back(e.offset);
  }
  // That is 0, 2097152 and 4194304: two pieces of 2 MiB and a rest of 1 MiB.
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 2 << 20, 4 << 20}));
  EXPECT_EQ(Entries(JournalEntry::Kind::kProgress, 0).size(), 3u);

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // A changed time would make a mere download look like an edit, so the seconds and the
  // nanoseconds must both match.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  auto hydrated = [&] {
    HANDLE h = win32::CreateFileW(win32::testing::TempWindows::W("r/big.bin").c_str(), win32::FILE_READ_ATTRIBUTES,
                                  testing::kShareAll, nullptr, win32::OPEN_EXISTING, 0, nullptr);
    win32::FILE_ATTRIBUTE_TAG_INFO tag{};
    win32::GetFileInformationByHandleEx(h, win32::FileAttributeTagInfo, &tag, sizeof tag);
    win32::CloseHandle(h);
    return CfGetPlaceholderStateFromAttributeTag(tag.FileAttributes, tag.ReparseTag);
  }();
  EXPECT_TRUE(hydrated & CF_PLACEHOLDER_STATE_IN_SYNC);
  EXPECT_FALSE(hydrated & CF_PLACEHOLDER_STATE_PARTIAL);

  // Data on disk is read without asking the provider again.
  ClearJournal();
  ASSERT_EQ(driver::Read("C:\\r\\big.bin", &data), S_OK);
  EXPECT_TRUE(Entries(JournalEntry::Kind::kCallback, CF_CALLBACK_TYPE_FETCH_DATA).empty());
}

TEST_F(DriverTest, TransfersMustBeAlignedAndNameAnOpenFetch) {
  Populate();
  auto p = Demo(false);
  auto read = ReadBig();
  Request r = Take(*p, CF_CALLBACK_TYPE_FETCH_DATA);
  // The offset is not a multiple of 4096, though the length is.
  EXPECT_EQ(p->TransferData(r, big.data() + 1, 1, 4096), win32::E_INVALIDARG);
  // The offset is fine, but 4095 is neither a multiple of 4096 nor does it reach the end of the
  // file.
  EXPECT_EQ(p->TransferData(r, big.data(), 0, 4095), win32::E_INVALIDARG);
  Request wrong = r;
  // The connection and the transfer key stay correct, so it is the request id alone that is
  // refused here.
  wrong.request += 1000;
  EXPECT_EQ(p->TransferData(wrong, big.data(), 0, 4096), H(0x8007017C));
  // The last chunk may end at the logical size, whatever its length.
  EXPECT_EQ(p->TransferData(r, big.data() + kBig - 100 - 4096 * 3, kBig - 100 - 4096 * 3, 100 + 4096 * 3),
            win32::E_INVALIDARG);
  // Starts aligned but stops 100 bytes before the end, so the exception for the last chunk does
  // not apply. The previous case is the reverse: it ends exactly at the file's size but starts at
  // 5230492, which is 3996 past a multiple of 4096.
  EXPECT_EQ(p->TransferData(r, big.data(), 0, kBig - 100), win32::E_INVALIDARG);
  // The same request still works, so the refused transfers before it did not end the fetch.
  EXPECT_EQ(p->TransferData(r, big.data(), 0, kBig), S_OK);
  EXPECT_EQ(read.get(), S_OK);
  // A fetch once complete takes no more transfers.
  EXPECT_EQ(p->TransferData(r, big.data(), 0, 4096), H(0x8007017C));
}

TEST_F(DriverTest, ACancelledReadRefusesItsNextTransfer) {
  Populate();
  auto p = Demo(false);
  auto read = ReadBig();
  Request r = Take(*p, CF_CALLBACK_TYPE_FETCH_DATA);
  // Puts the first 2 MiB on disk, so that the cancel hits a fetch that is partly done.
  ASSERT_EQ(p->TransferData(r, big.data(), 0, 2 << 20), S_OK);
  ASSERT_EQ(driver::Cancel("C:\\r\\big.bin"), S_OK);
  EXPECT_EQ(read.get(), kCanceled);
  Request cancel = Take(*p, CF_CALLBACK_TYPE_CANCEL_FETCH_DATA);
  // The cancel carries the transfer key of the fetch it ends, which lets a provider find the work
  // to stop.
  EXPECT_EQ(cancel.transfer, r.transfer);
  // The range is aligned and continues where the first transfer ended, so nothing but the cancel
  // can be the reason for the refusal.
  EXPECT_EQ(p->TransferData(r, big.data() + (2 << 20), 2 << 20, 2 << 20), kCanceled);
  EXPECT_EQ(std::string(fs::SystemMessage(0x18E)), "The cloud operation was canceled by user.");
}

TEST_F(DriverTest, AFailureStatusFailsTheReadWithTheCloudError) {
  Populate();
  auto p = Demo(false);
  // Pairs of the status that the provider reports and the error that the reader gets: 0xC000CF12
  // comes out as 0x80070185. The second round also shows that a failed fetch does not stop the
  // next read from asking again.
  for (auto [status, expected] : {std::pair{0xC000CF12u, 0x80070185u}, {0xC000CF14u, 0x80070187u}}) {
    auto read = ReadBig();
    Request r = Take(*p, CF_CALLBACK_TYPE_FETCH_DATA);
    // A failure carries no data but names the whole range that was asked for. The result is S_OK
    // because the report itself was accepted; the failure goes to the reader.
    EXPECT_EQ(p->TransferData(r, nullptr, 0, r.length, static_cast<NTSTATUS>(status)), S_OK);
    EXPECT_EQ(read.get(), H(expected));
  }
}

TEST_F(DriverTest, AReadTimesOutAndIsCancelled) {
  Populate();
  auto p = Demo(false);
  // Nobody answers in this test, so the read on the test's own thread returns after 200 ms and not
  // after the fixture's 10 s.
  driver::SetTimeout(200ms);
  std::string data;
  EXPECT_EQ(driver::Read("C:\\r\\big.bin", &data), H(0x800701AA));
  // Both requests still wait in the provider's queue after the read has ended. The fetch has to be
  // taken first, since Take would drop it while looking for the cancel.
  Request r = Take(*p, CF_CALLBACK_TYPE_FETCH_DATA);
  Request cancel = Take(*p, CF_CALLBACK_TYPE_CANCEL_FETCH_DATA);
  EXPECT_EQ(cancel.flags, CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT);
  // A fetch that timed out refuses late data as cancelled, unlike a completed one, which answers
  // 0x8007017C.
  EXPECT_EQ(p->TransferData(r, big.data(), 0, 4096), kCanceled);
}

TEST_F(DriverTest, ListingPopulatesAFolderOnce) {
  // Populate is left out here on purpose: the root must still be empty for its first listing to
  // raise the callback.
  auto p = Demo(false);
  auto list = std::async(std::launch::async, [] {
    std::vector<std::string> names;
    HRESULT hr = driver::List("C:\\r", &names);
    return std::pair{hr, names};
  });
  Request r = Take(*p, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS);
  // The search pattern of the listing arrives in other_path.
  EXPECT_EQ(r.other_path, "*");
  EXPECT_EQ(r.path, "\\r");
  ASSERT_EQ(p->AnswerFetchPlaceholders(r), S_OK);
  auto [hr, names] = list.get();
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "docs", "small.txt"}));
  // An answered request is closed, so a second answer gets the same code as a transfer to a
  // completed fetch.
  EXPECT_EQ(p->AnswerFetchPlaceholders(r), H(0x8007017C));

  ClearJournal();
  // Runs on the test's thread with nobody to answer, so a callback raised here would end in a
  // timeout and not in S_OK.
  ASSERT_EQ(driver::List("C:\\r", &names), S_OK);
  EXPECT_TRUE(Entries(JournalEntry::Kind::kCallback, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS).empty());
  // The subfolder is a placeholder of its own, populated on its first listing.
  auto sub = std::async(std::launch::async, [] {
    std::vector<std::string> names;
    driver::List("C:\\r\\docs", &names);
    return names;
  });
  ASSERT_EQ(p->AnswerFetchPlaceholders(Take(*p, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS)), S_OK);
  EXPECT_EQ(sub.get(), std::vector<std::string>{"a.txt"});
}

// Finds as applications make them: a plain find populates an on-demand folder first, a find of
// on-disk entries only lists what is there and asks nothing.
TEST_F(DriverTest, APlainFindPopulatesAndAnOnDiskFindAsksNothing) {
  // Leaves docs unpopulated, which the first find below depends on. The provider answers by itself
  // because the finds run on the test's own thread.
  Populate();
  auto p = Demo(true);
  auto names = [](DWORD flags) {
    std::vector<std::string> out;
    win32::WIN32_FIND_DATAW data{};
    HANDLE h = win32::FindFirstFileExW(u"\\\\?\\C:\\r\\docs\\*", win32::FindExInfoBasic, &data,
                                       win32::FindExSearchNameMatch, nullptr, flags);
    // A find that fails gives an empty list, which cannot be mistaken for an empty folder, as that
    // still lists "." and "..".
    if (h == win32::INVALID_HANDLE_VALUE) return out;
    do {
      out.push_back(*win32::FromWide(data.cFileName));
    } while (win32::FindNextFileW(h, &data) != 0);
    win32::FindClose(h);
    return out;
  };
  const DWORD on_disk = win32::FIND_FIRST_EX_LARGE_FETCH | win32::FIND_FIRST_EX_ON_DISK_ENTRIES_ONLY;
  // The folder has no entries on disk yet, and this find leaves it that way.
  EXPECT_EQ(names(on_disk), (std::vector<std::string>{".", ".."}));
  EXPECT_TRUE(Entries(JournalEntry::Kind::kCallback, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS).empty());
  EXPECT_EQ(names(0), (std::vector<std::string>{".", "..", "a.txt"}));
  EXPECT_EQ(Entries(JournalEntry::Kind::kCallback, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS).size(), 1u);
  // The same flags now show a.txt, because the plain find before it put the entry on disk.
  EXPECT_EQ(names(on_disk), (std::vector<std::string>{".", "..", "a.txt"}));
}

TEST_F(DriverTest, AFailedListingAndAnUnansweredOne) {
  auto p = Demo(false);
  auto list = std::async(std::launch::async, [] { return driver::List("C:\\r", nullptr); });
  Request r = Take(*p, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS);
  // The operation is built by hand so that it can report a failure in place of the entries. The
  // connection, transfer key and request id must be those of the request, or the answer finds no
  // open listing.
  CF_OPERATION_INFO op{sizeof op, CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS, r.connection, r.transfer, nullptr, nullptr,
                       r.request};
  CF_OPERATION_PARAMETERS params{};
  params.ParamSize = kTransferParamSize;
  params.TransferPlaceholders.CompletionStatus = static_cast<NTSTATUS>(0xC000CF12);
  EXPECT_EQ(CfExecute(&op, &params), S_OK);
  EXPECT_EQ(list.get(), H(0x80070185));

  driver::SetTimeout(200ms);
  // The failed listing did not mark the folder as populated, so this one asks the provider again
  // and then times out.
  EXPECT_EQ(driver::List("C:\\r", nullptr), H(0x800701AA));
  Request unanswered = Take(*p, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS);
  Request cancel = Take(*p, CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS);
  // The cancel names the request it ends, so a provider with several open listings can tell which
  // one to drop.
  EXPECT_EQ(cancel.request, unanswered.request);
  EXPECT_EQ(cancel.flags, CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT);
}

TEST_F(DriverTest, ExecuteChecksRecordSizes) {
  auto p = Demo(false);
  // The transfer key and request id of 1 belong to no open request. Elsewhere that gives
  // 0x8007017C, so the E_INVALIDARG below shows that the sizes are checked before the request is
  // looked up.
  CF_OPERATION_INFO op{sizeof op, CF_OPERATION_TYPE_ACK_DELETE, p->key(), 1, nullptr, nullptr, 1};
  CF_OPERATION_PARAMETERS params{};
  for (auto [type, size] : {std::pair{CF_OPERATION_TYPE_TRANSFER_DATA, 16u}, {CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS, 41u},
                            {CF_OPERATION_TYPE_ACK_DELETE, 40u}, {CF_OPERATION_TYPE_ACK_RENAME, 15u}}) {
    op.Type = type;
    params.ParamSize = size;
    EXPECT_EQ(CfExecute(&op, &params), win32::E_INVALIDARG) << type;
  }
  // The record takes 48 bytes on a 64-bit platform, so 47 is one short. ParamSize now fits an
  // acknowledgement, which leaves StructSize as the one thing to refuse.
  op.StructSize = 47;
  params.ParamSize = kAckParamSize;
  EXPECT_EQ(CfExecute(&op, &params), win32::E_INVALIDARG);
}

TEST_F(DriverTest, DeleteAndRenameFollowTheAcknowledgement) {
  Populate();
  auto p = Demo(false);
  const std::string small = win.N("r/small.txt");

  // Runs on its own thread because Remove does not return until the acknowledgement below.
  auto refused = std::async(std::launch::async, [] { return driver::Remove("C:\\r\\small.txt"); });
  Request del = Take(*p, CF_CALLBACK_TYPE_NOTIFY_DELETE);
  EXPECT_EQ(del.flags, 0u);
  // While the question is open the file must still be there, since the provider may yet say no.
  EXPECT_TRUE(std::filesystem::exists(small));
  // The provider's status decides the outcome: with this one Remove ends with 0x80070005 and the
  // file stays.
  ASSERT_EQ(p->Acknowledge(del, static_cast<NTSTATUS>(0xC0000022)), S_OK);
  EXPECT_EQ(refused.get(), H(0x80070005));
  EXPECT_TRUE(std::filesystem::exists(small));
  // An acknowledgement counts once; the request was closed by the first.
  EXPECT_EQ(p->Acknowledge(del, 0), H(0x8007017C));

  auto moved = std::async(std::launch::async, [] { return driver::Move("C:\\r\\small.txt", "C:\\r\\docs\\b.txt"); });
  Request mv = Take(*p, CF_CALLBACK_TYPE_NOTIFY_RENAME);
  // Both flags are set because the target folder lies under the same root. RecycleMovesOutOfScope
  // shows a move that leaves it.
  EXPECT_EQ(mv.flags, CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE | CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE);
  EXPECT_EQ(mv.other_path, "\\r\\docs\\b.txt");
  EXPECT_TRUE(std::filesystem::exists(small));
  ASSERT_EQ(p->Acknowledge(mv, 0), S_OK);
  EXPECT_EQ(moved.get(), S_OK);
  Request done = Take(*p, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION);
  // The completion reports from the far side: `path` is where the item is now and other_path where
  // it was, the reverse of the question before the move.
  EXPECT_EQ(done.path, "\\r\\docs\\b.txt");
  EXPECT_EQ(done.other_path, "\\r\\small.txt");
  EXPECT_EQ(done.identity, "/small.txt");  // the state moved with the item

  // The folder holds b.txt from the move above. Acknowledging the folder's own delete is enough to
  // remove it with its contents.
  auto removed = std::async(std::launch::async, [] { return driver::Remove("C:\\r\\docs"); });
  Request folder = Take(*p, CF_CALLBACK_TYPE_NOTIFY_DELETE);
  EXPECT_EQ(folder.flags, CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY);
  ASSERT_EQ(p->Acknowledge(folder, 0), S_OK);
  EXPECT_EQ(removed.get(), S_OK);
  EXPECT_FALSE(std::filesystem::exists(win.N("r/docs")));
  EXPECT_EQ(Take(*p, CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION).path, "\\r\\docs");
}

TEST_F(DriverTest, RecycleMovesOutOfScope) {
  Populate();
  auto p = Demo(true);
  std::string recycled;
  ASSERT_EQ(driver::Recycle("C:\\r\\small.txt", &recycled), S_OK);
  EXPECT_TRUE(recycled.starts_with("C:\\$RECYCLE.BIN\\S-1-5-21-")) << recycled;
  EXPECT_FALSE(std::filesystem::exists(win.N("r/small.txt")));
  // Seen() is filled on the provider's side, so it is polled and not read just once after the
  // call.
  ASSERT_TRUE(WaitFor([&] { return !p->Seen().empty(); }));
  std::optional<Request> rename;
  for (auto& r : p->Seen()) {
    if (r.type == CF_CALLBACK_TYPE_NOTIFY_RENAME) rename = r;
  }
  ASSERT_TRUE(rename);
  // The recycle bin lies outside the sync root, so just the source is in scope. To the provider a
  // recycled file is a rename and not a delete.
  EXPECT_EQ(rename->flags, CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE);
  EXPECT_TRUE(rename->other_path.starts_with("\\$RECYCLE.BIN\\")) << rename->other_path;
}

TEST_F(DriverTest, WithoutAProviderMissingDataCannotBeRead) {
  Populate();
  std::string data;
  EXPECT_EQ(driver::Read("C:\\r\\big.bin", &data), H(0x8007016A));
  // Without a connection the notifications are skipped and the actions go on.
  EXPECT_EQ(driver::Remove("C:\\r\\small.txt"), S_OK);
  // Populate cleared the journal at its end, so an empty one shows that neither the failed read
  // nor the delete raised a callback.
  EXPECT_TRUE(Journal().empty());
}

TEST_F(DriverTest, TwoReadersOfOneFileEndWithOneFetchAnswered) {
  Populate();
  auto p = Demo(false);
  auto reader = [] {
    std::string data;
    HRESULT hr = driver::Read("C:\\r\\big.bin", &data);
    return std::pair{hr, data.size()};
  };
  auto first = std::async(std::launch::async, reader);
  auto second = std::async(std::launch::async, reader);
  // Each reader gets a fetch with its own ids. It does not matter which reader `a` belongs to,
  // because the answer fills the file for both.
  Request a = Take(*p, CF_CALLBACK_TYPE_FETCH_DATA);
  Request b = Take(*p, CF_CALLBACK_TYPE_FETCH_DATA);
  EXPECT_NE(a.request, b.request);
  EXPECT_NE(a.transfer, b.transfer);
  // `b` stays unanswered on purpose: its reader ends because the bytes it waits for are on disk,
  // not because its own request was served.
  ASSERT_EQ(p->AnswerFetchData(a), S_OK);
  EXPECT_EQ(first.get(), (std::pair{S_OK, static_cast<std::size_t>(kBig)}));
  EXPECT_EQ(second.get(), (std::pair{S_OK, static_cast<std::size_t>(kBig)}));
}

// A read over the driver socket hears the bytes from the file's start as they land, so that its
// reader copies along: a block that lands past a gap tells nothing until the gap is filled.
TEST_F(DriverTest, AReadHearsTheOnDiskStartGrowAsBlocksLand) {
  Populate();
  auto p = Demo(false);
  // Progress is told on another thread, so `heard` is written and read under this lock.
  std::mutex mu;
  std::vector<std::int64_t> heard;
  std::string path;
  // Declared after the state that its lambda refers to, so on an early return its destructor waits
  // for the thread before `mu`, `heard` and `path` are destroyed.
  auto reading = std::async(std::launch::async, [&] {
    return driver::Run({.name = "read", .path = "C:\\r\\big.bin"}, [&](const driver::Arrived& a) {
      std::lock_guard lock(mu);
      heard.push_back(a.on_disk);
      path = a.path;
    });
  });
  auto heardNow = [&] {
    std::lock_guard lock(mu);
    return heard;
  };
  Request fetch = Take(*p, CF_CALLBACK_TYPE_FETCH_DATA);
  constexpr std::int64_t kBlock = 2 << 20;
  struct Landing {
    std::int64_t offset, length;
    std::vector<std::int64_t> heard;  // all told so far, once it has landed
  };
  // The middle block lands first: bytes 2 to 4 MiB are on disk, but the start is still missing, so
  // nothing is told. The first block then closes the gap and the count jumps straight from 0 to 4
  // MiB (4194304). The last 1 MiB brings it to 5242880, the whole file.
  const std::vector<Landing> landings = {
      {kBlock, kBlock, {}},
      {0, kBlock, {2 * kBlock}},
      {2 * kBlock, kBig - 2 * kBlock, {2 * kBlock, kBig}},
  };
  for (const auto& l : landings) {
    ASSERT_EQ(p->TransferData(fetch, big.data() + l.offset, l.offset, l.length), S_OK) << l.offset;
    if (l.heard.empty()) {
      // Nothing to wait for: the next landing's expectation shows that this one told nothing.
      continue;
    }
    // The transfer can return before the reader has been told, so the expected list is waited for.
    // It must match as a whole, so an extra or smaller count would fail.
    EXPECT_TRUE(WaitFor([&] { return heardNow() == l.heard; })) << l.offset;
  }
  driver::Reply reply = reading.get();
  EXPECT_EQ(reply.hr, S_OK);
  EXPECT_EQ(reply.path, win.N("r/big.bin"));
  EXPECT_EQ(path, reply.path);
  EXPECT_EQ(heardNow(), (std::vector<std::int64_t>{2 * kBlock, kBig}));
}

// Entries that wait until two of them run at once: proof that callbacks overlap on threads of
// the stand-in's own.
std::atomic<int> running{0};
std::atomic<int> peak{0};
// Holds a call until a second one has entered, or for 5 s. The first makes `running` 1 and waits;
// the second makes it 2, and both go on. Callbacks run one after another would leave the peak at
// 1, since the first would have left before the next came in.
void Overlapping(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*) {
  int now = ++running;
  peak = std::max(peak.load(), now);
  WaitFor([] { return peak.load() >= 2; }, 5s);
  --running;
}

TEST_F(DriverTest, CallbacksRunAtOnceOnTheStandInsThreads) {
  Populate();
  // The entry for CF_CALLBACK_TYPE_NONE ends the table. Overlapping does not answer a fetch, so
  // both reads below end by the 300 ms timeout and their results are not checked.
  CF_CALLBACK_REGISTRATION table[] = {{CF_CALLBACK_TYPE_FETCH_DATA, &Overlapping}, {CF_CALLBACK_TYPE_NONE, nullptr}};
  CF_CONNECTION_KEY key = 0;
  ASSERT_EQ(CfConnectSyncRoot(win32::testing::TempWindows::W("r").c_str(), table, nullptr, 6, &key), S_OK);
  driver::SetTimeout(300ms);
  auto first = std::async(std::launch::async, [] { return driver::Read("C:\\r\\big.bin", nullptr); });
  auto second = std::async(std::launch::async, [] { return driver::Read("C:\\r\\small.txt", nullptr); });
  first.get();
  second.get();
  EXPECT_EQ(peak.load(), 2);
  // Disconnecting waits for the entries in flight; nothing is raised afterwards.
  ASSERT_EQ(CfDisconnectSyncRoot(key), S_OK);
  EXPECT_EQ(running.load(), 0);
  auto fetches = Entries(JournalEntry::Kind::kCallback, CF_CALLBACK_TYPE_FETCH_DATA);
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_NE(fetches[0].thread, fetches[1].thread);
  EXPECT_EQ(driver::Read("C:\\r\\big.bin", nullptr), H(0x8007016A));
}

TEST_F(DriverTest, EachFaultHookChangesOnlyItsField) {
  Populate();
  auto p = Demo(false);
  // Opens and closes the file once and gives the open notification as the provider saw it. Waiting
  // for the close as well keeps the rounds apart: both callbacks have been raised before the
  // caller sets the next faults.
  auto open = [&] {
    int id = 0;
    EXPECT_EQ(driver::Open("C:\\r\\small.txt", win32::GENERIC_READ, testing::kShareAll, &id), S_OK);
    Request r = Take(*p, CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION);
    driver::Close(id);
    Take(*p, CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION);
    return r;
  };
  // Taken while no fault is set, as the pattern that the other rounds are compared with.
  const Request base = open();
  EXPECT_EQ(base.param_size, 12u);
  EXPECT_TRUE(base.has_identity && base.has_process && base.transfer != 0);
  struct Case {
    CallbackFaults faults;
    std::function<void(Request&)> expect;  // what the fault changes in the base
  };
  // Each case sets one fault and applies the matching change to a copy of the base. With
  // param_size_delta of 1, for example, the base's 12 must become 13 and the other compared fields
  // must stay as they were.
  const std::vector<Case> cases = {
      {{.param_size_delta = 1}, [](Request& r) { r.param_size = 13; }},
      {{.no_identity = true}, [](Request& r) { r.has_identity = false, r.identity.clear(); }},
      {{.zero_transfer_key = true}, [](Request& r) { r.transfer = 0; }},
      {{.no_process_info = true}, [](Request& r) { r.has_process = false, r.pid = 0, r.image_path.clear(); }},
  };
  for (const auto& c : cases) {
    // Replaces the faults of the round before and does not add to them, so the cases stay
    // independent.
    SetCallbackFaults(c.faults);
    Request got = open();
    Request want = base;
    c.expect(want);
    EXPECT_EQ(got.param_size, want.param_size);
    EXPECT_EQ(got.has_identity, want.has_identity);
    EXPECT_EQ(got.identity, want.identity);
    // Just zero or nonzero is compared, since the key need not be the same from one open to the
    // next.
    EXPECT_EQ(got.transfer == 0, want.transfer == 0);
    EXPECT_EQ(got.has_process, want.has_process);
    EXPECT_EQ(got.image_path, want.image_path);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.file_size, want.file_size);
  }
}

TEST_F(DriverTest, CloseReportsADeletedFile) {
  Populate();
  auto p = Demo(true);
  int id = 0;
  ASSERT_EQ(driver::Open("C:\\r\\small.txt", win32::GENERIC_READ, testing::kShareAll, &id), S_OK);
  // The file goes while it is still open, which the open allows by sharing everything. The close
  // that follows can then report it as deleted.
  ASSERT_EQ(driver::Remove("C:\\r\\small.txt"), S_OK);
  ASSERT_EQ(driver::Close(id), S_OK);
  // The close notification may reach the provider after Close has returned, so it is waited for.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& r : p->Seen()) {
      if (r.type == CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION) return true;
    }
    return false;
  }));
  for (auto& r : p->Seen()) {
    if (r.type == CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION) {
      EXPECT_EQ(r.flags, CF_CALLBACK_CLOSE_COMPLETION_FLAG_DELETED);
    }
  }
}

TEST_F(DriverTest, ApplicationWritesHydrateFirstAndClearInSync) {
  Populate();
  auto p = Demo(true);
  auto inSync = [](const char* rel) { return (StateOf(rel) & CF_PLACEHOLDER_STATE_IN_SYNC) != 0; };
  // The placeholder has no data on disk yet. If the append did not fetch "hello" first, the read
  // below could not give "hello world".
  ASSERT_EQ(driver::Append("C:\\r\\small.txt", " world"), S_OK);
  std::string data;
  ASSERT_EQ(driver::Read("C:\\r\\small.txt", &data), S_OK);
  EXPECT_EQ(data, "hello world");
  EXPECT_FALSE(inSync("r/small.txt"));
  // A program that keeps the file's time leaves that time on the new content.
  ASSERT_TRUE(inSync("r/big.bin"));
  const std::int64_t kept = 1'700'000'000'123'456'789;
  // The empty braces stand for the default process; they are needed to reach the kept time, which
  // comes last.
  ASSERT_EQ(driver::Write("C:\\r\\big.bin", "kept", {}, kept), S_OK);
  auto written = fs::Stat("C:\\r\\big.bin");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->mtime_ns, kept);
  EXPECT_EQ(written->size, 4);
  // The file counts as changed although its time was set by the writer, so an unchanged-looking
  // time does not hide an edit.
  EXPECT_FALSE(inSync("r/big.bin"));
  ASSERT_EQ(driver::Save("C:\\r\\big.bin", "new"), S_OK);
  ASSERT_EQ(driver::Read("C:\\r\\big.bin", &data), S_OK);
  EXPECT_EQ(data, "new");
}

// What each way of replacing a file raises, as Windows raises it: a temporary file renamed over
// the file raises nothing and leaves a plain file; the swap renames the placeholder aside and
// deletes it under its temporary name; a move over a file asks about the moved file only.
TEST_F(DriverTest, EachWayOfReplacingAFileRaisesWhatWindowsRaises) {
  Populate();
  auto p = Demo(true);
  std::string data;
  std::vector<std::string> names;
  // Listing docs and reading both files beforehand puts everything on disk, so that no fetch
  // callbacks mix with the ones compared below.
  ASSERT_EQ(driver::List("C:\\r\\docs", &names), S_OK);
  for (const char* file : {"C:\\r\\small.txt", "C:\\r\\big.bin"}) ASSERT_EQ(driver::Read(file, &data), S_OK);
  // Hands over the callbacks raised since the last call and empties the journal, so each step
  // below sees its own. They are reduced to the type and the file name, in the order raised.
  auto raised = [] {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const auto& e : Journal())
      if (e.kind == JournalEntry::Kind::kCallback) out.emplace_back(e.type, std::filesystem::path(e.path).filename());
    ClearJournal();
    return out;
  };
  auto isPlaceholder = [](const char* rel) { return (StateOf(rel) & CF_PLACEHOLDER_STATE_PLACEHOLDER) != 0; };
  ClearJournal();

  ASSERT_EQ(driver::Save("C:\\r\\small.txt", "saved over"), S_OK);
  EXPECT_TRUE(raised().empty());
  EXPECT_FALSE(isPlaceholder("r/small.txt"));
  ASSERT_EQ(driver::Read("C:\\r\\small.txt", &data), S_OK);
  EXPECT_EQ(data, "saved over");

  ASSERT_EQ(driver::SaveBySwap("C:\\r\\big.bin", "swapped in"), S_OK);
  // The completion is raised without SaveBySwap waiting for it. It is the last of the four
  // callbacks, so once it is there the list is complete.
  ASSERT_TRUE(WaitFor([&] { return Entries(JournalEntry::Kind::kCallback, CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION).size() == 1; }));
  EXPECT_EQ(raised(), (std::vector<std::pair<std::uint32_t, std::string>>{
                          {CF_CALLBACK_TYPE_NOTIFY_RENAME, "big.bin"},
                          {CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, "~big.bin.old.tmp"},
                          {CF_CALLBACK_TYPE_NOTIFY_DELETE, "~big.bin.old.tmp"},
                          {CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, "~big.bin.old.tmp"}}));
  EXPECT_FALSE(isPlaceholder("r/big.bin"));
  EXPECT_FALSE(std::filesystem::exists(win.N("r/~big.bin.old.tmp")));
  ASSERT_EQ(driver::Read("C:\\r\\big.bin", &data), S_OK);
  EXPECT_EQ(data, "swapped in");

  // The refused move raises no callback either: the list taken after the next move has that move's
  // two and nothing more.
  EXPECT_EQ(driver::Move("C:\\r\\docs\\a.txt", "C:\\r\\big.bin"), H(0x800700B7)) << "not without replace";
  ASSERT_EQ(driver::Move("C:\\r\\docs\\a.txt", "C:\\r\\big.bin", {}, true), S_OK);
  ASSERT_TRUE(WaitFor([&] { return !Entries(JournalEntry::Kind::kCallback, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION).empty(); }));
  EXPECT_EQ(raised(), (std::vector<std::pair<std::uint32_t, std::string>>{
                          {CF_CALLBACK_TYPE_NOTIFY_RENAME, "a.txt"}, {CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, "big.bin"}}));
  EXPECT_TRUE(isPlaceholder("r/big.bin")) << "the moved placeholder";
  // The size of "alpha". Its data was not read here, so this is the size that the moved
  // placeholder states.
  EXPECT_EQ(std::filesystem::file_size(win.N("r/big.bin")), 5u);
  EXPECT_FALSE(std::filesystem::exists(win.N("r/docs/a.txt")));
}

// The user may delete no file named big.bin, and no folder lets its entries be deleted by its
// right alone: a write-blocked file, whose deny entry takes the right to delete it.
bool MayNotDeleteBig(const std::string& native, int, std::uint32_t rights) {
  // Windows lets a file be deleted either by its own delete right or by the folder's right to
  // delete children, so both routes are closed. For big.bin a request with kAccessDelete is
  // refused and one for reading passes; a.txt may be deleted, and so may be moved away.
  if ((rights & platform::fs::kAccessDeleteChild) != 0) return false;
  return std::filesystem::path(native).filename() != "big.bin" || (rights & platform::fs::kAccessDelete) == 0;
}

// A move over a file the user may not delete is refused with access denied, as on Windows, and
// both files stay as they were.
TEST_F(DriverTest, AMoveOverAFileThatMayNotBeDeletedIsRefusedAndLeavesBoth) {
  Populate();
  auto p = Demo(true);
  std::string data;
  ASSERT_EQ(driver::Read("C:\\r\\big.bin", &data), S_OK);
  ASSERT_EQ(driver::List("C:\\r\\docs", nullptr), S_OK);
  ClearJournal();
  // The gate applies to the whole program. It is set just around the move and taken off before the
  // checks, so that a failed assertion cannot leave it on for later tests.
  platform::fs::SetAccessGate(&MayNotDeleteBig);
  const HRESULT moved = driver::Move("C:\\r\\docs\\a.txt", "C:\\r\\big.bin", {}, true);
  platform::fs::SetAccessGate(nullptr);
  EXPECT_EQ(moved, H(0x80070005));
  EXPECT_TRUE(Entries(JournalEntry::Kind::kCallback, CF_CALLBACK_TYPE_NOTIFY_RENAME).empty()) << "nothing to tell the provider";
  // The file was hydrated before the move, so its content can be compared in full.
  ASSERT_EQ(driver::Read("C:\\r\\big.bin", &data), S_OK);
  EXPECT_TRUE(data == big) << "the replaced file keeps its content";
  ASSERT_EQ(driver::Read("C:\\r\\docs\\a.txt", &data), S_OK);
  EXPECT_EQ(data, "alpha");
}

TEST_F(DriverTest, PinAndUnpinRecurseIntoAFolder) {
  auto p = Demo(true);
  ASSERT_EQ(driver::List("C:\\r", nullptr), S_OK);
  // Listing docs creates a.txt on disk, so that pinning the folder has an entry to pass the
  // attribute on to.
  ASSERT_EQ(driver::List("C:\\r\\docs", nullptr), S_OK);
  auto attributes = [](const std::string& rel) {
    // CreateFileW opens a folder just with FILE_FLAG_BACKUP_SEMANTICS, and r/docs is one.
    HANDLE h = win32::CreateFileW(win32::testing::TempWindows::W(rel).c_str(), win32::FILE_READ_ATTRIBUTES,
                                  testing::kShareAll, nullptr, win32::OPEN_EXISTING, win32::FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr);
    win32::FILE_BASIC_INFO info{};
    win32::GetFileInformationByHandleEx(h, win32::FileBasicInfo, &info, sizeof info);
    win32::CloseHandle(h);
    return info.FileAttributes;
  };
  ASSERT_EQ(driver::Pin("C:\\r\\docs"), S_OK);
  EXPECT_TRUE(attributes("r/docs") & win32::FILE_ATTRIBUTE_PINNED);
  EXPECT_TRUE(attributes("r/docs/a.txt") & win32::FILE_ATTRIBUTE_PINNED);
  // Unpinning does two things to the file: it sets the unpinned attribute and takes the pinned one
  // away, so the two are not left side by side.
  ASSERT_EQ(driver::Unpin("C:\\r\\docs"), S_OK);
  EXPECT_TRUE(attributes("r/docs/a.txt") & win32::FILE_ATTRIBUTE_UNPINNED);
  EXPECT_FALSE(attributes("r/docs/a.txt") & win32::FILE_ATTRIBUTE_PINNED);
}

TEST_F(DriverTest, OutOfBandTransferWithATransferKey) {
  Populate();
  auto p = Demo(false);
  HANDLE h = win32::CreateFileW(win32::testing::TempWindows::W("r/small.txt").c_str(), win32::GENERIC_READ,
                                testing::kShareAll, nullptr, win32::OPEN_EXISTING, 0, nullptr);
  CF_TRANSFER_KEY key = 0;
  // The key comes from an open handle and not from a callback: here the provider pushes data that
  // no reader has asked for.
  ASSERT_EQ(CfGetTransferKey(h, &key), S_OK);
  EXPECT_NE(key, 0);
  // No request raised this transfer, so the connection and the key are filled in and the rest
  // keeps its defaults.
  Request r;
  r.connection = p->key();
  r.transfer = key;
  // 5 bytes are allowed because they reach the end of the file.
  EXPECT_EQ(p->TransferData(r, "hello", 0, 5), S_OK);
  CfReleaseTransferKey(h, &key);
  // Releasing the key ends its use, though the handle is still open.
  EXPECT_EQ(p->TransferData(r, "hello", 0, 5), H(0x8007017C));
  win32::CloseHandle(h);
  std::string data;
  // Nobody answers requests in this test, so a read that succeeds shows that the pushed bytes are
  // on disk.
  EXPECT_EQ(driver::Read("C:\\r\\small.txt", &data), S_OK);
  EXPECT_EQ(data, "hello");
}

}  // namespace
}  // namespace zx::platform::cfapi

namespace zx::platform::cfapi {
namespace {

TEST_F(DriverTest, WithTheSwitchOnTheProgramsOwnRemovalsAndRenamesAsk) {
  Populate();
  auto p = Demo(false);
  // Off: the provider's own changes go through unasked.
  ASSERT_TRUE(fs::Rename("C:\\r\\big.bin", "C:\\r\\big2.bin"));
  EXPECT_TRUE(Entries(JournalEntry::Kind::kCallback, CF_CALLBACK_TYPE_NOTIFY_RENAME).empty());
  driver::NotifyOwnChanges(true);
  // The switch holds for the whole program, so a destructor turns it off, even when an assertion
  // returns early. The futures below are declared later and are destroyed first, so their threads
  // have ended by then.
  struct Off {
    ~Off() { driver::NotifyOwnChanges(false); }
  } off;

  // With the switch on, the program's own delete waits for an answer too, so it needs a thread of
  // its own while the test acknowledges.
  auto refused = std::async(std::launch::async, [] { return fs::Remove("C:\\r\\small.txt"); });
  Request del = Take(*p, CF_CALLBACK_TYPE_NOTIFY_DELETE);
  EXPECT_EQ(del.path, "\\r\\small.txt");
  // The change is made by this program itself, so the callback names its real process and not the
  // default one of the driver's actions.
  EXPECT_EQ(del.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(std::filesystem::exists(win.N("r/small.txt")));
  ASSERT_EQ(p->Acknowledge(del, static_cast<NTSTATUS>(0xC0000022)), S_OK);
  auto status = refused.get();
  ASSERT_FALSE(status);
  // The plain system code 5, the low part of the 0x80070005 that a refused driver::Remove returns.
  EXPECT_EQ(fs::SystemCode(status.error()), 5u);
  EXPECT_TRUE(std::filesystem::exists(win.N("r/small.txt")));

  auto renamed = std::async(std::launch::async, [] { return fs::Rename("C:\\r\\small.txt", "C:\\r\\docs\\s.txt"); });
  Request mv = Take(*p, CF_CALLBACK_TYPE_NOTIFY_RENAME);
  EXPECT_EQ(mv.other_path, "\\r\\docs\\s.txt");
  ASSERT_EQ(p->Acknowledge(mv, 0), S_OK);
  EXPECT_TRUE(renamed.get());
  EXPECT_TRUE(std::filesystem::exists(win.N("r/docs/s.txt")));

  auto removed = std::async(std::launch::async, [] { return fs::RemoveTree("C:\\r\\docs"); });
  Request tree = Take(*p, CF_CALLBACK_TYPE_NOTIFY_DELETE);
  EXPECT_EQ(tree.flags, CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY);
  // One answer for the folder covers the whole tree, including s.txt, which was renamed into it
  // above.
  ASSERT_EQ(p->Acknowledge(tree, 0), S_OK);
  EXPECT_TRUE(removed.get());
  EXPECT_FALSE(std::filesystem::exists(win.N("r/docs")));
}

}  // namespace
}  // namespace zx::platform::cfapi
