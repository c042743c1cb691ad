// Wire-level checks of the generated schemas: exact bytes, presence and defaults, unknown
// fields, oneofs, and agreement with protoc reading the committed .proto files.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <unistd.h>
#include <string>

#include "common/hex.hpp"
#include "proto/collections.pb.h"
#include "proto/explorer.pb.h"
#include "proto/invite.pb.h"
#include "proto/key.pb.h"
#include "proto/stream_block.pb.h"

namespace {

namespace gp = google::protobuf;

std::string Hex(const std::string& bytes) { return zx::hex::encode(bytes); }

std::string Unhex(const std::string& hex) { return *zx::hex::decode(hex); }

TEST(Schema, RecordsEncodeToTheExpectedBytes) {
  ZXKeys::SealedData sealed;
  sealed.set_protocol_version(1);
  sealed.set_ciphertext("ab");
  sealed.set_proof(1);
  EXPECT_EQ(Hex(sealed.SerializeAsString()), "08011202616219" "0100000000000000");

  filesync_daemon::StreamBlockEvent first;
  first.set_block_offset(0);
  first.set_block_data("x");
  EXPECT_EQ(Hex(first.SerializeAsString()), "120178") << "index 0 is not written";
  filesync_daemon::StreamBlockEvent last_only;
  last_only.set_is_last_block(true);
  EXPECT_EQ(Hex(last_only.SerializeAsString()), "1801");
  filesync_daemon::StreamBlockEvent third;
  third.set_block_offset(2);
  third.set_is_last_block(true);
  EXPECT_EQ(Hex(third.SerializeAsString()), "08021801");

  collection::FSRequest_ReadLog log;
  log.set_priority_level(-1);
  EXPECT_EQ(Hex(log.SerializeAsString()), "4001");
  collection::FSRequest_ReadLog back;
  ASSERT_TRUE(back.ParseFromString(log.SerializeAsString()));
  EXPECT_EQ(back.priority_level(), -1);
  EXPECT_EQ(collection::FSRequest_ReadLog().priority_level(), 0);

  // Declared out of number order (keys = 14 before wrapped_root_dir_key = 10); the wire
  // follows field numbers.
  collection::FSRequest_Init init;
  init.set_root_dir_id("a");
  init.add_keys()->set_role(collection::OWNER);
  init.set_wrapped_root_dir_key("k");
  init.set_is_complete(true);
  EXPECT_EQ(Hex(init.SerializeAsString()), "0a0161" "52016b" "72020800" "7801");

  // Repeated numbers are written one tag per element, never packed.
  collection::FSRequest request;
  request.add_transaction_ids(1);
  request.add_transaction_ids(2);
  EXPECT_EQ(Hex(request.SerializeAsString()), "c00301" "c00302");
  collection::FSMessage_User user;
  user.add_roles(collection::READER);
  user.add_roles(collection::OWNER);
  EXPECT_EQ(Hex(user.SerializeAsString()), "1801" "1800");

  // The navigation listener writes these bytes by hand: a path is field 1, an empty one nothing.
  explorer::NavigationEvent navigation;
  navigation.set_path("C:\\a");
  EXPECT_EQ(Hex(navigation.SerializeAsString()), "0a04433a5c61");
  EXPECT_EQ(explorer::NavigationEvent().SerializeAsString(), "");
}

TEST(Schema, FieldsSetToTheirDefaultAreWritten) {
  struct Case {
    std::string name;
    std::function<std::string()> encode;
    std::string hex;
  };
  const Case cases[] = {
      {"file create carries type FILE",
       [] {
         collection::FSRequest_Create c;
         c.set_type(collection::FILE);
         return c.SerializeAsString();
       },
       "3000"},
      {"delete carries expunge false",
       [] {
         collection::FSRequest_Delete d;
         d.set_expunge(false);
         return d.SerializeAsString();
       },
       "1800"},
      {"alter change carries op ALTER",
       [] {
         collection::FSRequest_Update_Change c;
         c.set_op(collection::FSRequest_Update_Op_ALTER);
         return c.SerializeAsString();
       },
       "0800"},
      {"owner signature carries collection_role",
       [] {
         collection::FSEnvelope_Signature s;
         s.set_collection_role(collection::OWNER);
         return s.SerializeAsString();
       },
       "0800"},
      {"ack carries an empty topic",
       [] {
         collection::FSRequest_Ack a;
         a.set_seq(0);
         a.set_topic("");
         return a.SerializeAsString();
       },
       "10001a00"},
      {"read log defaults are sent",
       [] {
         collection::FSRequest_ReadLog r;
         r.set_entries(100);
         r.set_desc(true);
         r.set_notifications_only(false);
         return r.SerializeAsString();
       },
       "1864" "2801" "3000"},
      {"count items include_blocks false",
       [] {
         collection::FSRequest_CountItems c;
         c.set_include_blocks(false);
         return c.SerializeAsString();
       },
       "0800"},
      {"explicit UNSPECIFIED access type",
       [] {
         collection::FSRequest_DownloadBlocks d;
         d.set_access_type(collection::FSRequest_DownloadBlocks_BlockAccessType_UNSPECIFIED);
         return d.SerializeAsString();
       },
       "1000"},
      {"empty request", [] { return collection::FSRequest().SerializeAsString(); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.encode()), c.hex) << c.name;

  collection::FSEnvelope_Signature owner;
  ASSERT_TRUE(owner.ParseFromString(Unhex("0800")));
  EXPECT_EQ(owner.role_case(), collection::FSEnvelope_Signature::kCollectionRole);
  EXPECT_EQ(collection::FSEnvelope_Signature().role_case(),
            collection::FSEnvelope_Signature::ROLE_NOT_SET);
}

// An unset field reads its explicit default, else its type's zero or its enum's first value.
TEST(Schema, UnsetFieldsReadTheirDefaults) {
  struct Case {
    const char* message;
    const char* field;
    const char* expected;
  };
  const Case cases[] = {
      {"collection.FSEnvelope.Signature", "collection_role", "OWNER"},
      {"collection.FSRequest", "include_snapshot", "true"},
      {"collection.FSRequest", "seq", "0"},
      {"collection.FSRequest", "role", "OWNER"},
      {"collection.FSMessage", "type", "RESPONSE"},
      {"collection.FSMessage", "status", "OK"},
      {"collection.FSRequest.Init", "is_complete", "true"},
      {"collection.FSRequest.Init", "protocol_version", "1"},
      {"collection.FSRequest.PublicKey", "public_key_protocol", "1"},
      {"collection.FSRequest.PublicKey", "verify_key_protocol", "1"},
      {"collection.FSRequest.ReadLog", "entries", "100"},
      {"collection.FSRequest.ReadLog", "desc", "true"},
      {"collection.FSRequest.ReadLog", "notifications_only", "false"},
      {"collection.FSRequest.LockFile", "can_force_unlock_after_seconds", "7200"},
      {"collection.FSRequest.BulkUpdate.Block", "block_type", "POINTER"},
      {"collection.FSRequest.CountItems", "include_blocks", "true"},
      {"collection.FSRequest.GetWatchedRoots", "node_deletion_filter", "UNDELETED"},
      {"collection.FSRequest.GetMyTransactions", "offset", "0"},
      {"collection.FSRequest.GetFavoriteNodes", "offset", "0"},
      {"collection.FSRequest.ACLKeyHistory", "acl_role", "READER"},
      {"collection.FSMessage.Block", "block_type", "BASIC"},
      {"collection.FSMessage.PublicKey", "public_key_protocol", "1"},
      {"collection.FSMessage.PublicKey", "verify_key_protocol", "1"},
      {"collection.FSMessage.RootInfo", "is_complete", "false"},
      {"collection.FSMessage.Dir.Entry", "type", "FILE"},
      {"collection.FSMessage.SyncTreeNode", "sync", "NOT_SPECIFIED"},
      {"collection.FSMessage.SyncTreeNode", "sync_linked_collection", "DONT_SYNC"},
      {"collection.FSMessage.Role", "role", "OWNER"},
      {"collection.FSMessage.Share.RoleInfo", "role", "OWNER"},
      {"collection.FSMessage.BulkUpdateFailure", "status", "CONFLICT"},
      {"collection.FSMessage.RestoreResult", "status", "OK"},
      {"collection.FSMessage.Notification", "event", "CREATE"},
      {"collection.FSMessage.Notification", "seq", "0"},
      {"collection.FSMessage.WatchedNodeLog", "log_version", "2"},
      {"collection.FSMessage.GenericNode", "type", "FILE"},
      {"collection.Node.Grantee", "view_only", "false"},
      {"collection.Node.Grant", "is_deleted", "false"},
      {"collection.RewrapReceipt.PayloadToSign", "collection_protocol_version", "1"},
      {"collection.TransactionWork.BlockRewrap.Mutations", "block_type", "POINTER"},
  };
  gp::MessageFactory* factory = gp::MessageFactory::generated_factory();
  for (const auto& c : cases) {
    const gp::Descriptor* d = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr) << c.message;
    const gp::FieldDescriptor* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.message << "." << c.field;
    std::unique_ptr<gp::Message> m(factory->GetPrototype(d)->New());
    ASSERT_TRUE(m->ParseFromString(""));
    EXPECT_FALSE(m->GetReflection()->HasField(*m, f)) << c.field;
    std::string text;
    gp::TextFormat::PrintFieldValueToString(*m, f, -1, &text);
    EXPECT_EQ(text, c.expected) << c.message << "." << c.field;
  }
  // Getters work on an absent sub-record and answer its field's default.
  collection::FSRequest request;
  EXPECT_EQ(request.lock_file().can_force_unlock_after_seconds(), 7200u);
  EXPECT_FALSE(request.has_lock_file());
}

TEST(Schema, UnknownFieldsSurviveARoundTrip) {
  // AccessGrant has no field 2; a varint 2 = 7 beside grant (field 3) must come back unchanged.
  // The library writes unknown fields after the known ones, so the fixtures are in that order.
  const std::string access_grant = Unhex("1a00" "1007");
  collection::FSRequest_UpgradeCollection_AccessGrant grant;
  ASSERT_TRUE(grant.ParseFromString(access_grant));
  EXPECT_TRUE(grant.has_grant());
  EXPECT_EQ(Hex(grant.SerializeAsString()), Hex(access_grant));

  // A status the enum does not list stays raw in the unknown fields and is written back.
  const std::string answer = Unhex("120122" "181b");  // status = 27, request_id = "\""
  collection::FSMessage msg;
  ASSERT_TRUE(msg.ParseFromString(answer));
  EXPECT_FALSE(msg.has_status());
  EXPECT_EQ(msg.request_id(), "\"");
  EXPECT_EQ(Hex(msg.SerializeAsString()), Hex(answer));

  msg.DiscardUnknownFields();
  EXPECT_EQ(Hex(msg.SerializeAsString()), "120122");

  // Deprecated fields decode and re-encode like any other.
  const std::string shareable = Unhex("3200" "3a00" "4200" "3801");
  collection::FSRequest_MakeShareable ms;
  ASSERT_TRUE(ms.ParseFromString(shareable));
  EXPECT_EQ(Hex(ms.SerializeAsString()), Hex(shareable));
}

TEST(Schema, OneofMembersClearEachOther) {
  collection::FSMessage_BlockData block;
  block.set_inline_data("raw");
  block.set_url("https://example.invalid/b");
  EXPECT_FALSE(block.has_inline_data());
  EXPECT_EQ(block.inline_data(), "");
  block.set_inline_data("raw");
  EXPECT_FALSE(block.has_url());
  EXPECT_EQ(block.data_case(), collection::FSMessage_BlockData::kInlineData);

  collection::FSMessage_Notification_Node node;
  node.mutable_file()->set_file_size(3);
  node.mutable_link()->set_linked_collection_id("c");
  EXPECT_FALSE(node.has_file());
  EXPECT_EQ(node.file().file_size(), 0u);
  node.mutable_dir();
  EXPECT_FALSE(node.has_link());
  EXPECT_EQ(node.data_case(), collection::FSMessage_Notification_Node::kDir);

  collection::FSEnvelope_Signature sig;
  sig.set_collection_role(collection::WRITER);
  sig.set_acl_role(collection::Node_ACLRole_ACL_WRITER);
  EXPECT_FALSE(sig.has_collection_role());
  EXPECT_EQ(sig.collection_role(), collection::OWNER);

  invite::InviteMetadata meta;
  meta.mutable_mail_metadata()->set_message_id("m");
  meta.mutable_share_metdata()->set_collection_id("c");
  EXPECT_FALSE(meta.has_mail_metadata());
  EXPECT_EQ(meta.metadata_case(), invite::InviteMetadata::kShareMetdata);
}

TEST(Schema, RegisteredNames) {
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  for (const char* file : {"collections.proto", "key.proto", "invite.proto", "stream_block.proto"})
    EXPECT_NE(pool->FindFileByName(file), nullptr) << file;
  for (const char* name : {"collection.Node.Grantee", "collection.FSEnvelope.Signature",
                           "ZXKeys.Key", "ZXKeys.SealedData", "invite.InviteMetadata",
                           "invite.MailInviteMetadata", "invite.ShareInviteMetadata",
                           "filesync_daemon.StreamNotification", "filesync_daemon.StreamBlockEvent"})
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  EXPECT_EQ(collection::FSMethod_Name(collection::FETCH_DIR_ENTRIES), "FETCH_DIR_ENTRIES");
  EXPECT_EQ(collection::Node_ACLRole_Name(collection::Node_ACLRole_ACL_WRITER), "ACL_WRITER");
}

// protoc, reading the committed .proto files, decodes what the generated code writes into the
// same text the library prints.
std::string RunProtocDecode(const std::string& type, const std::string& file, const std::string& bytes) {
  auto dir = std::filesystem::temp_directory_path() / ("zx_proto_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto input = dir / (type + ".bin");
  std::ofstream(input, std::ios::binary) << bytes;
  std::string cmd = std::string(ZX_PROTOC) + " --decode=" + type + " -I " + ZX_PROTO_DIR + " " +
                    ZX_PROTO_DIR + "/" + file + " < " + input.string() + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  return out;
}

TEST(Schema, ProtocDecodesWhatCppWrote) {
  collection::FSMessage msg;
  msg.set_type(collection::FSMessage_Type_NOTIFICATION);
  msg.set_status(collection::BUSY);
  auto* n = msg.mutable_notification();
  n->set_event(collection::FSMessage_Notification_Event_UPDATE);
  n->set_seq(42);
  n->set_topic("data");
  n->mutable_node()->mutable_file()->add_data()->set_block_type(collection::POINTER);
  n->mutable_node()->set_old_name(std::string("\x00\xff", 2));
  auto* dir = msg.mutable_dir();
  dir->add_entries()->set_type(collection::LINK);
  dir->set_last_update_msecs(7);
  msg.mutable_file_blocks()->set_has_more(false);
  msg.set_total_count(-5);

  collection::FSEnvelope env;
  env.set_user_id("u@example.com");
  env.set_request_id(std::string(16, '\x01'));
  env.add_signatures()->set_acl_role(collection::Node_ACLRole_WRITER);
  env.mutable_signatures(0)->set_maintainer_id("m");

  collection::FSRequest_ReadLog log;
  log.set_priority_level(-1);
  log.set_desc(true);

  ZXKeys::SealedData sealed;
  sealed.set_protocol_version(1);
  sealed.set_proof(1);
  invite::InviteMetadata meta;
  meta.set_invite_type(invite::InviteMetadata_InviteType_SHARE);
  meta.mutable_share_metdata()->set_share_type(invite::ShareInviteMetadata_ShareType_VIEW_ONLY);
  filesync_daemon::StreamBlockEvent event;
  event.set_block_offset(3);
  event.set_is_last_block(true);

  struct Case {
    const gp::Message& message;
    const char* file;
  };
  const Case cases[] = {{msg, "collections.proto"},   {env, "collections.proto"},
                        {log, "collections.proto"},   {sealed, "key.proto"},
                        {meta, "invite.proto"},       {event, "stream_block.proto"}};
  for (const auto& c : cases) {
    const std::string type = c.message.GetDescriptor()->full_name();
    EXPECT_EQ(RunProtocDecode(type, c.file, c.message.SerializeAsString()), c.message.DebugString())
        << type;
  }
}

}  // namespace
