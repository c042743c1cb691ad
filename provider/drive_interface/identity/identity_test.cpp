// The 175-byte identity: its layout byte for byte, the time with its offset, the validation
// reasons, the length checks and what decoding accepts and refuses.

#include "provider/drive_interface/identity/identity.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/rfc3339.hpp"
#include "proto/file_identity.pb.h"

namespace zx::skyfold::identity {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Giving each field a different fill makes swapped fields visible in the comparisons.
zx::uuid::Bytes Id(std::uint8_t fill) {
  zx::uuid::Bytes id;
  id.fill(fill);
  return id;
}

// The parse result is dereferenced unchecked, so pass only valid literals.
Clock::time_point At(std::string_view rfc3339) {
  return std::chrono::time_point_cast<Clock::duration>(*zx::rfc3339::parse(rfc3339));
}

// A valid entry for tests to change. Its time has a fraction of .75, which shows whether encoding
// cuts it, and the linked and root ids stay unset.
EntryInfoRequest Entry(std::string kind = "FILE") {
  EntryInfoRequest e;
  e.DriveFSType = std::move(kind);
  e.Info.CollUUID = Id(1);
  e.Info.ParentUUID = Id(2);
  e.Info.MaintainerUUID = Id(3);
  e.Info.EntryUUID = Id(4);
  e.Info.LastLocalFSUpdate = At("2024-03-05T14:07:09.75Z");
  e.Info.Version.assign(32, 9);
  e.Info.HasBeenCreatedOnServer = "1";
  return e;
}

// Each test names its zone; the time text is written in it.
class IdentityTest : public ::testing::Test {
 protected:
  // An entry without its own offset is written in the local zone, so the zone has to be fixed for
  // the expected text to hold on every machine.
  void SetUp() override { ::setenv("TZ", "UTC", 1); }
  void TearDown() override { ::unsetenv("TZ"); }
};

// There is no bounds check: offset plus length must lie within the bytes.
std::string Text(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t length) {
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Pins the stored format. Identities already kept in placeholders rely on it, so a change of field
// number, order or size should fail here.
TEST_F(IdentityTest, TheEncodingHasTheFixedLayout) {
  auto e = Entry();
  e.Info.LinkedCollUUID = Id(5);
  e.Info.RootDirUUID = Id(6);
  auto bytes = Marshal(e);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  ASSERT_EQ(bytes->size(), 175u);
  EXPECT_EQ(*GetIdentityLength(), 175u);
  struct Field {
    std::size_t offset;
    std::uint8_t tag, length;
  };
  // A protobuf tag for a length-delimited field is its number times 8 plus 2, so field 1 gives
  // 0x0A and field 10 gives 0x52. Each field takes two bytes more than its content: the time at
  // 108 with 25 characters puts the next field at 108 + 27 = 135.
  const Field fields[] = {{0, 0x0A, 16},  {18, 0x12, 16},  {36, 0x1A, 16},  {54, 0x22, 16},  {72, 0x2A, 16},
                          {90, 0x32, 16}, {108, 0x3A, 25}, {135, 0x42, 1},  {138, 0x4A, 32}, {172, 0x52, 1}};
  for (const auto& f : fields) {
    EXPECT_EQ((*bytes)[f.offset], f.tag) << f.offset;
    EXPECT_EQ((*bytes)[f.offset + 1], f.length) << f.offset;
  }
  // The ids were filled with 1 to 6 in field order. Id i has its content at 2 + 18 * i, so the
  // last one starts at 92 and holds sixteen 6s.
  for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(Text(*bytes, 2 + 18 * i, 16), std::string(16, char(i + 1)));
  EXPECT_EQ(Text(*bytes, 110, 25), "2024-03-05T14:07:09+00:00");
  // The offset is the tail of the time text: 110 + 19 characters of date and time gives 129.
  EXPECT_EQ(Text(*bytes, 129, 6), "+00:00");
  EXPECT_EQ((*bytes)[137], 'F');
  EXPECT_EQ(Text(*bytes, 140, 32), std::string(32, '\x09'));
  EXPECT_EQ((*bytes)[174], '1');
}

// Etc zone names have the opposite sign to the offset, so "Etc/GMT-2" is two hours east of UTC.
// 14:07:09 UTC is therefore written as 16:07:09+02:00.
TEST_F(IdentityTest, AZoneEastOfUtcIsWrittenWithItsOffsetAndDecodesToTheSameInstant) {
  ::setenv("TZ", "Etc/GMT-2", 1);
  auto e = Entry("DIR");
  auto bytes = Marshal(e);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(Text(*bytes, 110, 25), "2024-03-05T16:07:09+02:00");
  auto back = ToEntryInfo(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Comparing with a UTC literal shows that only the notation changed, not the instant.
  EXPECT_EQ(back->Info.LastLocalFSUpdate, At("2024-03-05T14:07:09Z"));
}

// Uses "0" for the flag, so that with the other tests both accepted values go through the encoder.
TEST_F(IdentityTest, EncodingThenDecodingGivesTheEntryBackWithTheTimeCutToTheSecond) {
  for (const char* kind : {"FILE", "DIR", "LINK"}) {
    auto e = Entry(kind);
    e.Info.HasBeenCreatedOnServer = "0";
    // The temporary identity lives until the end of this statement, long enough for the span that
    // ToEntryInfo reads from.
    auto back = ToEntryInfo(*Marshal(e));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->DriveFSType, kind);
    EXPECT_EQ(back->Info.CollUUID, e.Info.CollUUID);
    EXPECT_EQ(back->Info.ParentUUID, e.Info.ParentUUID);
    EXPECT_EQ(back->Info.MaintainerUUID, e.Info.MaintainerUUID);
    EXPECT_EQ(back->Info.EntryUUID, e.Info.EntryUUID);
    // The linked id was never set, and comes back as sixteen zero bytes rather than as an error.
    EXPECT_EQ(back->Info.LinkedCollUUID, Id(0));
    EXPECT_EQ(back->Info.Version, e.Info.Version);
    EXPECT_EQ(back->Info.HasBeenCreatedOnServer, "0");
    EXPECT_EQ(back->Info.LastLocalFSUpdate, At("2024-03-05T14:07:09Z"));
  }
}

// Each case changes a valid entry and gives the complete message, so both the wording and the
// order of the reasons are fixed. An unknown kind passes validation and fails in the later lookup,
// which is why its message lacks the "invalid entry info" prefix.
TEST_F(IdentityTest, EveryFailedRuleIsReportedAtOnceInOrder) {
  struct Case {
    std::function<void(EntryInfoRequest&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](EntryInfoRequest& e) {
         // Three broken rules give three reasons, joined by single spaces inside the brackets.
         e.Info.CollUUID = Id(0);
         e.Info.EntryUUID = Id(0);
         e.Info.Version.clear();
       },
       "invalid entry info: [CollUUID is not set EntryUUID is not set Version is not set]"},
      {[](EntryInfoRequest& e) { e.Info.ParentUUID = Id(0); },
       "invalid entry info: [ParentUUID is not set for non-maintainer entry]"},
      {[](EntryInfoRequest& e) { e.Info.Version.resize(31); },
       "invalid entry info: [Expected version length: 32, got: 31]"},
      {[](EntryInfoRequest& e) {
         // The time is required for directories too, with the same text as for files.
         e.DriveFSType = "DIR";
         e.Info.LastLocalFSUpdate = {};
       },
       "invalid entry info: [LastLocalFSUpdate is not set for a file entry]"},
      {[](EntryInfoRequest& e) { e.Info.HasBeenCreatedOnServer = "true"; },
       "invalid entry info: [HasBeenCreatedOnServer field is not set correctly. Expected: 1 or 0, got: true]"},
      {[](EntryInfoRequest& e) {
         e.Info.CollUUID = Id(0);
         e.Info.HasBeenCreatedOnServer = "";
       },
       "invalid entry info: [CollUUID is not set HasBeenCreatedOnServer field is not set correctly. Expected: 1 or "
       "0, got: ]"},
      {[](EntryInfoRequest& e) { e.DriveFSType = "SYMLINK"; }, "unknown FSType: SYMLINK"},
  };
  for (const auto& c : cases) {
    // A new entry for each case keeps one change from leaking into the next.
    auto e = Entry();
    c.change(e);
    auto bytes = Marshal(e);
    ASSERT_FALSE(bytes.has_value()) << c.want;
    EXPECT_EQ(bytes.error().message(), c.want);
  }
  // Only the entry that is its own maintainer may have no parent.
  auto root = Entry("DIR");
  root.Info.ParentUUID = Id(0);
  // Entry and maintainer now both hold sixteen 4s, which is the condition that lifts the parent
  // rule.
  root.Info.MaintainerUUID = root.Info.EntryUUID;
  auto bytes = Marshal(root);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // The zero parent is still written in full, so the length holds and it decodes as zero.
  EXPECT_EQ(ToEntryInfo(*bytes)->Info.ParentUUID, Id(0));
}

// Names are matched with their case, so "file" is refused. A letter outside the enum is shown by
// its number: 'X' is 88.
TEST(Kinds, LettersAndNames) {
  EXPECT_EQ(*FStypeToByte("FILE"), FSTypeInByte::F);
  EXPECT_EQ(*FStypeToByte("DIR"), FSTypeInByte::D);
  EXPECT_EQ(*FStypeToByte("LINK"), FSTypeInByte::L);
  EXPECT_EQ(FStypeToByte("file").error().message(), "unknown FSType: file");
  EXPECT_EQ(ToString(FSTypeInByte::L), "LINK");
  EXPECT_EQ(ToString(static_cast<FSTypeInByte>('X')), "unknown FSTypeInByte: 88");
}

// Tries both sides of the limit. 4097 bytes fail the maximum, 4096 pass it and fail the fixed
// length, and 175 pass both; the content is not looked at, so zero bytes will do.
TEST(Lengths, MoreThanFourKilobytesIsRefusedFirst) {
  auto big = checkLengthReturnFileIdentity(std::vector<std::uint8_t>(4097));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "fileIdentity length exceeds the maximum allowed length of 4kb");
  auto other = checkLengthReturnFileIdentity(std::vector<std::uint8_t>(4096));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "fileIdentity length is not equal to the expected length. Expected: 175, got: 4096");
  EXPECT_TRUE(checkLengthReturnFileIdentity(std::vector<std::uint8_t>(175)).has_value());
}

// A message with every field set as Marshal sets it, for decoding cases to spoil.
::identity::FileIdentifier Message() {
  ::identity::FileIdentifier m;
  const std::string id(16, '\x07');
  m.set_colluuid(id);
  m.set_parentuuid(id);
  m.set_maintaineruuid(id);
  m.set_entryuuid(id);
  m.set_linkedcolluuid(id);
  m.set_rootdiruuid(id);
  // This text has 22 characters, not the 25 Marshal writes, so the message is shorter than a
  // stored identity. Decoding takes it all the same.
  m.set_lastlocalfsupdate("2024-03-05T14:07:09.5Z");
  m.set_fstype("F");
  m.set_version(std::string(32, 'v'));
  m.set_hasbeencreatedonserver("1");
  return m;
}

// A point in time of this program ends in 2262, so a five-digit year reaches the length check
// only as the text an identity would carry.
TEST(Lengths, AFiveDigitYearMakesTheIdentityOneByteTooLong) {
  auto m = Message();
  // The text has 26 characters where a four-digit year gives 25, and the other fields have their
  // usual sizes, so the total is 176.
  m.set_lastlocalfsupdate("10000-01-01T00:00:00+00:00");
  const std::string bytes = m.SerializeAsString();
  auto checked = checkLengthReturnFileIdentity(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "fileIdentity length is not equal to the expected length. Expected: 175, got: 176");
}

// Serializes the message directly, without Marshal's validation and length check, so that spoilt
// fields reach the decoder.
zx::Result<EntryInfoRequest> Decode(const ::identity::FileIdentifier& m) {
  const std::string bytes = m.SerializeAsString();
  return ToEntryInfo(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The local zone is set three hours west of UTC, so "+05:30" in the output can only come from the
// offset kept in the decoded entry. 19:37:09 less 5:30 is the expected 14:07:09 UTC.
TEST_F(IdentityTest, ATimeKeepsTheOffsetItWasReadWithWhenWrittenAgain) {
  ::setenv("TZ", "Etc/GMT+3", 1);
  auto m = Message();
  m.set_lastlocalfsupdate("2024-03-05T19:37:09+05:30");
  auto decoded = Decode(m);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->Info.LastLocalFSUpdate, At("2024-03-05T14:07:09Z"));
  auto again = Marshal(*decoded);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(Text(*again, 110, 25), "2024-03-05T19:37:09+05:30");

  // "Z" is a zero offset, written as digits.
  m.set_lastlocalfsupdate("2024-03-05T14:07:09Z");
  // Had the zero offset been taken for a missing one, the local zone would have given
  // 11:07:09-03:00.
  again = Marshal(*Decode(m));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Text(*again, 110, 25), "2024-03-05T14:07:09+00:00");
}

TEST(Decoding, AcceptsWhatItCanReadAndNamesWhatItCannot) {
  auto plain = Decode(Message());
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // The half second survives decoding; only encoding drops fractions.
  EXPECT_EQ(plain->Info.LastLocalFSUpdate, At("2024-03-05T14:07:09.5Z"));
  EXPECT_EQ(plain->DriveFSType, "FILE");

  auto m = Message();
  // An absent version reads as empty and is accepted, while the absent ids in the cases below are
  // errors.
  m.clear_version();
  auto noVersion = Decode(m);
  ASSERT_TRUE(noVersion.has_value());
  EXPECT_TRUE(noVersion->Info.Version.empty());

  m = Message();
  // Decoding names an unknown kind in the entry instead of failing.
  m.set_fstype("X");
  auto unknownKind = Decode(m);
  ASSERT_TRUE(unknownKind.has_value());
  EXPECT_EQ(unknownKind->DriveFSType, "unknown FSTypeInByte: 88");

  struct Case {
    std::function<void(::identity::FileIdentifier&)> spoil;
    std::string want;
  };
  // Each case spoils one field of a valid message, so the error must come from that field's check.
  // A cleared id is reported with length 0, the same way as one that is too short or too long.
  const Case cases[] = {
      {[](auto& m) { m.set_colluuid("short"); }, "failed to convert bytes to coll UUID: invalid UUID length: 5"},
      {[](auto& m) { m.clear_parentuuid(); }, "failed to convert bytes to parent UUID: invalid UUID length: 0"},
      {[](auto& m) { m.set_maintaineruuid(std::string(17, 'm')); },
       "failed to convert bytes to maintainer UUID: invalid UUID length: 17"},
      {[](auto& m) { m.clear_entryuuid(); }, "failed to convert bytes to entry UUID: invalid UUID length: 0"},
      {[](auto& m) { m.clear_linkedcolluuid(); }, "failed to convert bytes to linked coll UUID: invalid UUID length: 0"},
      {[](auto& m) { m.clear_rootdiruuid(); },
       "failed to convert bytes to linked coll root UUID: invalid UUID length: 0"},
      {[](auto& m) { m.set_fstype("FD"); }, "unexpected fstype to be of length 1. got fstype: FD"},
      {[](auto& m) { m.set_hasbeencreatedonserver("yes"); }, "unexpected value for HasBeenCreatedOnServer: yes"},
      {[](auto& m) { m.clear_hasbeencreatedonserver(); }, "unexpected value for HasBeenCreatedOnServer: "},
      {[](auto& m) { m.set_lastlocalfsupdate("2024-03-05 14:07"); }, "failed to Parse LastLocalFSUpdate"},
  };
  for (const auto& c : cases) {
    auto spoilt = Message();
    c.spoil(spoilt);
    auto got = Decode(spoilt);
    ASSERT_FALSE(got.has_value()) << c.want;
    // Only the start is compared, because the time error goes on with the parser's own text.
    EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
  }
  // Each 0xFF byte says that the number goes on, so the first tag never ends and the protobuf
  // parser itself gives up.
  const std::vector<std::uint8_t> garbage = {0xFF, 0xFF, 0xFF};
  auto broken = ToEntryInfo(garbage);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "failed to unmarshal file identity");
}

}  // namespace
}  // namespace zx::skyfold::identity
