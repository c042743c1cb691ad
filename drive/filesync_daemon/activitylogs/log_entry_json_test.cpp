/*
 * Checks how activity-log payloads become LogEntry values and how these are written back as JSON,
 * then how a sealed wire record is opened. The JSON cases run a payload through ParseLogEntry and
 * MarshalJSON and compare the reparsed text, so they fix what a reader of the output sees,
 * including whether an absent list is written as null or []. The wire cases build a record and its
 * key together with seal and pass both to DeserializeLogEntry. Where a failure is expected, a log
 * capture surrounds the calls, because what is logged, and what must not be, is part of the check.
 */
#include "drive/filesync_daemon/activitylogs/log_entry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "drive/filesync_daemon/activitylogs/decrypt_logs.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "proto/collections.pb.h"

namespace zx::activitylogs {
namespace {

using nlohmann::json;
namespace pb = ::collection;

// Parsing the text again compares by value and key. This json type sorts object keys, so the
// written order cannot be checked through it.
json written(const LogEntry& e) { return json::parse(MarshalJSON(e)); }

// After a failed parse the test is marked as failed but goes on with an empty entry, so the caller
// has a value to look at.
LogEntry parsed(std::string_view payload) {
  auto e = ParseLogEntry(payload, "u@example.test");
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(e.has_value()) << e.error().message();
  return e ? *e : LogEntry{};
}

// Nested records that appear in the payload get their own defaults. A user record without
// "claimed" reads as true, for example, while an entry with no user record at all writes false.
TEST(LogEntryJSON, EveryKeyIsWrittenWithTheDefaultsOfTheRecordsThatDecodeThemselves) {
  auto j = written(parsed(R"({"topic":"drive","action":"move_file","user_info":{"user_id":"a"},
      "metadata":{"nodes":[{"id":"n"}],"users":[{"user_id":"b","claimed":false,"devices":[{"device_id":"d"}]}],
                  "acl_changes":[{"user_id":"c"}]}})"));
  // ordered_json keeps the keys as they were written, and even an empty payload must give all ten
  // in this order.
  const auto ordered = nlohmann::ordered_json::parse(MarshalJSON(parsed("{}")));
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"topic", "action", "user_info", "metadata", "idx", "entry_ts",
                                            "collection_id", "notification", "priority_level", "global_idx"}));
  EXPECT_EQ(j["user_info"]["claimed"], true);
  EXPECT_EQ(j["user_info"]["devices"], json::array());
  // A braced list of pairs that each start with a string builds a JSON object; a list of plain
  // strings, as for the sharees further down, builds an array.
  EXPECT_EQ(j["user_info"]["entity_metadata"], (json{{"role", ""}, {"department", ""}}));
  const auto& md = j["metadata"];
  // An explicit false must survive the default of true.
  EXPECT_EQ(md["users"][0]["claimed"], false);
  // The device was given without lock_info, yet the nested record is written with empty strings.
  EXPECT_EQ(md["users"][0]["devices"][0]["lock_info"]["lock_by_user_id"], "");
  EXPECT_EQ(md["acl_changes"][0]["roles"], json::array());
  // Lists missing from a metadata record that was given come out as [], unlike the added_data path
  // and the node's blocks and acl below, which come out as null.
  for (const char* list : {"message_info", "approval_group", "updates", "devices", "ag_request"})
    EXPECT_EQ(md[list], json::array()) << list;
  EXPECT_EQ(md["info"], json::object());
  EXPECT_EQ(md["list_info"], json::object());
  EXPECT_EQ(md["collection_name"], (json{{"content", ""}, {"key_version", 0}}));
  EXPECT_TRUE(md["added_data"]["path"].is_null());
  const auto& node = md["nodes"][0];
  EXPECT_EQ(node["deleted?"], false);
  EXPECT_EQ(node["latest?"], false);
  EXPECT_EQ(node["parent_dir_key"], (json{{"wrapped_key", ""}, {"key_version", 0}}));
  EXPECT_TRUE(node["blocks"].is_null());  // never given
  EXPECT_TRUE(node["acl"].is_null());

  // Without any user record at all nothing stands in for it.
  auto bare = written(parsed("{}"));
  EXPECT_EQ(bare["user_info"]["claimed"], false);
  EXPECT_TRUE(bare["metadata"]["nodes"].is_null());
}

// Values are compared with the payload itself where the whole subtree must come back unchanged,
// and with literals where single fields matter.
TEST(LogEntryJSON, ValuesRoundTripAsTheyCame) {
  const json payload = json::parse(R"({
    "topic":"drive","action":"share_collection","priority_level":-3,"notification":true,
    "user_info":{"user_id":"a","account_version":4,"admin":true,"deleted":true,"claimed":false,
                 "entity_metadata":{"role":"r","department":"d"}},
    "metadata":{"version":2,"collection_name":{"content":"c","key_version":7},
      "info":{"sync":true,"n":12345678901234567890,"s":"t","o":{"k":[1,null]}},
      "list_info":{"sharees":["x","y"],"none":null},
      "nodes":[{"id":"n","deleted?":true,"latest?":true,"blocks":[{"id":"b","key_version":1,"wrapped_key":"w"}],
                "acl":[{"grantees":[{"user_id":"g","view_only":true,"key_version":2}],"permissions":[{"role":"READER"}]}],
                "wrapped_dir_key":{"wrapped_key":"k","key_version":-1}}],
      "approval_group":[{"id":"g","version":"AAEC","approvers":[{"user_id":"p","required":true}]},{"id":"h"}],
      "updates":[{"op":"ACL","new_name":"nn"}],
      "added_data":{"filename":"f","path":[{"path":"Docs","id":"AAAAAAAAAAAAAAAAAAAAAA=="}],"is_shared":true,"type":"DIR"},
      "ag_request":[{"type":"export","payload":"{}","protocol_version":2}],
      "message_info":[{"attachments":[{"name":"a","size":3,"block_ids":["1"]}],"body":{"size":9},"flags":[]}]}})");
  // The text handed to the parser is dumped from the same object that supplies the expected
  // values, so the two cannot drift apart.
  auto j = written(parsed(payload.dump()));
  const auto& md = j["metadata"];
  EXPECT_EQ(j["priority_level"], -3);
  EXPECT_EQ(j["notification"], true);
  EXPECT_EQ(j["user_info"]["entity_metadata"]["department"], "d");
  EXPECT_EQ(md["info"], payload["metadata"]["info"]);  // numbers stay exact, keys sorted
  EXPECT_EQ(md["list_info"]["sharees"], (json{"x", "y"}));
  EXPECT_TRUE(md["list_info"]["none"].is_null());
  EXPECT_EQ(md["nodes"][0]["blocks"], payload["metadata"]["nodes"][0]["blocks"]);
  EXPECT_EQ(md["nodes"][0]["acl"][0]["grantees"][0]["view_only"], true);
  EXPECT_EQ(md["nodes"][0]["wrapped_dir_key"]["key_version"], -1);
  EXPECT_EQ(md["approval_group"][0]["version"], "AAEC");
  // The second group has no version, and that is written as null rather than as an empty string.
  EXPECT_TRUE(md["approval_group"][1]["version"].is_null());
  EXPECT_EQ(md["approval_group"][0]["approvers"][0]["required"], true);
  EXPECT_EQ(md["added_data"], payload["metadata"]["added_data"]);
  // In a message, absent and empty lists stay apart: the body came without block_ids and gives
  // null, while the flags came as [] and stay [].
  EXPECT_EQ(md["message_info"][0]["body"]["block_ids"], nullptr);
  EXPECT_EQ(md["message_info"][0]["flags"], json::array());
  EXPECT_EQ(md["ag_request"][0]["protocol_version"], 2);

  // Null leaves a field as it was; keys the records do not have are ignored.
  auto withNulls = parsed(R"({"topic":null,"idx":null,"metadata":{"nodes":null},"unknown":{"x":1}})");
  EXPECT_EQ(withNulls.Topic, "");
  EXPECT_TRUE(written(withNulls)["metadata"]["nodes"].is_null());
}

// A message_info object in place of an array selects a second metadata shape. It keeps info and
// the message but not collection_name, and it leaves absent lists null where the usual shape
// writes [].
TEST(LogEntryJSON, ASingleMessageObjectBecomesAOneElementList) {
  auto e = parsed(R"({"action":"delete_email","metadata":{"collection_name":{"content":"c"},"info":{"a":"b"},
      "message_info":{"message_id":"m1","attachments":[{"name":"x"}]}}})");
  // Must be an ASSERT, since the next line indexes the list.
  ASSERT_EQ(e.Metadata.MessageInfo.size(), 1u);
  EXPECT_EQ(e.Metadata.MessageInfo[0].MessageID, "m1");
  EXPECT_EQ(e.Metadata.CollectionName.Content, "");  // that shape has no collection name
  EXPECT_EQ(e.Metadata.Info.size(), 1u);
  auto md = written(e)["metadata"];
  EXPECT_TRUE(md["nodes"].is_null());  // no defaults in that shape
  EXPECT_TRUE(md["list_info"].is_null());
  EXPECT_EQ(md["message_info"][0]["attachments"][0]["name"], "x");
}

TEST(LogEntryJSON, ValuesOfAnotherTypeFailTheEntryAndLogNoContent) {
  // The payloads cover a wrong scalar type, a negative idx, a fraction for an integer, an object
  // where a list belongs and the reverse, text that is not base64, an array in place of the entry
  // and, last, JSON without its closing brace.
  for (std::string_view bad : {
           R"({"topic":1})",
           R"({"idx":-1})",
           R"({"priority_level":1.5})",
           R"({"user_info":{"user_id":"secret-who","admin":"yes"}})",
           R"({"metadata":{"nodes":{"id":"secret-who"}}})",
           R"({"metadata":{"acl_changes":[{"user_id":"secret-who","roles":"reader"}]}})",
           R"({"metadata":{"approval_group":[{"version":"not base64!"}]}})",
           R"({"metadata":{"added_data":{"path":[{"path":"secret-who","id":7}]}}})",
           R"(["secret-who"])",
           R"({"topic":"secret-who")",
       }) {
    // A fresh capture for each payload ties any leaked text to the payload that caused it.
    auto logs = csclient::testing::LogCapture::Install();
    auto e = ParseLogEntry(bad, "u");
    logs->Uninstall();
    EXPECT_FALSE(e.has_value()) << bad;
    // If a bad payload is accepted, the expectation above has already failed and there is no error
    // to read.
    if (!e) {
      // Searching for the shorter "secret" also catches a message that quotes only part of the
      // marker.
      EXPECT_EQ(e.error().message().find("secret"), std::string::npos) << e.error().message();
    }
    EXPECT_FALSE(logs->Mentions("secret-who")) << bad;
  }
  // Metadata that does not parse is tried in both shapes, so nodes:7 accounts for two of the three
  // log lines expected below and the user_info array for the other.
  auto logs = csclient::testing::LogCapture::Install();
  EXPECT_FALSE(ParseLogEntry(R"({"user_info":[]})", "u").has_value());
  EXPECT_FALSE(ParseLogEntry(R"({"metadata":{"nodes":7}})", "u").has_value());
  logs->Uninstall();
  EXPECT_EQ(logs->Messages("Unable to unmarshal userInfo into struct. bytes:").size(), 1u);
  EXPECT_EQ(logs->Messages("Unable to unmarshal logMetadata into struct").size(), 1u);
  EXPECT_EQ(logs->Messages("Unable to unmarshal logMetadataWithSingleMessageInfo into struct").size(), 1u);
}

TEST(LogEntryJSON, DecryptedTextThatIsNotUTF8IsWrittenWithReplacementCharacters) {
  LogEntry e;
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text, and the JSON library's default dump
  // throws on them. Each must become one U+FFFD, with the text around it kept.
  e.Metadata.AddedData.FileName = "report\xff.pdf";
  e.Metadata.AddedData.Path.push_back(collection::PathNode{"Docs\xfe"});
  auto j = written(e);
  EXPECT_EQ(j["metadata"]["added_data"]["filename"], "report\uFFFD.pdf");
  EXPECT_EQ(j["metadata"]["added_data"]["path"][0]["path"], "Docs\uFFFD");
  EXPECT_EQ(MarshalJSON(LogResponse{}), R"({"log_entries":[]})");
}

// ---- one wire record ----

struct Sealed {
  // The private half of the key, filed under the version the record asks for.
  collection::PermissionRoleKey keys;
  pb::FSMessage_Logs_LogEntry record;
};

// Makes a new key on every call and wraps the payload for its public half. Two calls with the same
// version therefore give keys that cannot open each other's records, which the wrong-key case
// relies on.
Sealed seal(const std::string& payload, std::uint64_t keyVersion) {
  Sealed s;
  auto key = collection::NewKey(keyVersion);
  EXPECT_TRUE(key.has_value());
  s.keys.emplace(static_cast<std::int64_t>(keyVersion), *key);
  auto sealed = key->Public()->Wrap(payload);
  EXPECT_TRUE(sealed.has_value());
  s.record.set_payload(sealed->wrapped);
  // Version 0 is left unset, so the reader has to treat a missing key_version as 0 to find the
  // key.
  if (keyVersion != 0) s.record.set_key_version(keyVersion);
  // Sixteen bytes in all. The first three encode as "-_8B" in URL base64 but "+/8B" in the
  // standard form, so the test can tell which variant was used.
  s.record.set_collection_id(std::string("\xfb\xff\x01") + std::string(13, 'c'));
  return s;
}

// The payload carries its own value for each field that the record also governs, so a value that
// leaks through shows up as 99, "p", true or 9.
TEST(DeserializeLogEntry, TheRecordOverridesThePayload) {
  auto s = seal(R"({"topic":"t","idx":99,"global_idx":99,"entry_ts":"p","collection_id":"p","notification":true,
                    "metadata":{"version":9}})",
                0);  // a record without key_version is sealed for version 0
  s.record.set_idx(4);
  s.record.set_global_idx(40);
  s.record.set_entry_ts("2026-12-01 10:00:00.000000");
  auto e = DeserializeLogEntry(s.keys, s.record, "u");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->Topic, "t");
  EXPECT_EQ(e->Idx, 4u);
  EXPECT_EQ(e->GlobalIdx, 40u);
  EXPECT_EQ(e->EntryTS, "2026-12-01 10:00:00.000000");
  EXPECT_EQ(e->CollID, base64::encode(s.record.collection_id(), base64::Variant::url));
  EXPECT_EQ(e->CollID.substr(0, 4), "-_8B");
  // The record sets neither a notification flag nor a version, and its unset values still win:
  // true becomes false and 9 becomes 0.
  EXPECT_FALSE(e->Notification);
  EXPECT_EQ(e->Metadata.Version, 0u);
}

TEST(DeserializeLogEntry, KeysAndPayloadsThatDoNotOpen) {
  auto s = seal(R"({"topic":"t"})", 2);
  auto logs = csclient::testing::LogCapture::Install();
  collection::PermissionRoleKey other;
  // This is the right key filed under version 1 while the record names version 2. Keys are looked
  // up by version and not tried in turn, so it must not be found.
  other.emplace(1, s.keys.begin()->second);
  auto missing = DeserializeLogEntry(other, s.record, "u");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrMissingLogViewerKey));
  EXPECT_EQ(missing.error().message(), "missing log viewer key");
  // Here version 2 is present but belongs to another key, so the lookup succeeds and the
  // unwrapping fails.
  auto wrongKey = seal("{}", 2).keys;
  EXPECT_FALSE(DeserializeLogEntry(wrongKey, s.record, "u").has_value());
  // This payload opens correctly and fails only when it is parsed.
  auto notJSON = seal("not json", 1);
  EXPECT_FALSE(DeserializeLogEntry(notJSON.keys, notJSON.record, "u").has_value());
  logs->Uninstall();
  ASSERT_EQ(logs->Messages("Not fetching log key history").size(), 1u);
  // std::get throws unless the field was logged as an unsigned 64-bit number, so the type is
  // checked along with the value.
  EXPECT_EQ(std::get<std::uint64_t>(logs->Messages("Not fetching log key history")[0].fields.at("missingLogViewerKeyVersion")), 2u);
  EXPECT_EQ(logs->Messages("Unable to decrypt the log payload").size(), 1u);
  EXPECT_EQ(logs->Messages("Unable to unmarshal the log payload").size(), 1u);
}

}  // namespace
}  // namespace zx::activitylogs
