#include "drive/filesync_daemon/invite/invite.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "proto/invite.pb.h"

namespace zx::invite {
namespace {

std::string Encoded(const ::invite::InviteMetadata& meta) { return base64::encode(meta.SerializeAsString()); }

::invite::InviteMetadata Share() {
  ::invite::InviteMetadata meta;
  meta.set_invitee("Bob@Example.COM");
  meta.set_invite_type(::invite::InviteMetadata_InviteType_SHARE);
  auto* s = meta.mutable_share_metdata();
  s->set_collection_id(std::string(16, 'c'));
  s->set_share_type(::invite::ShareInviteMetadata_ShareType_READ_ONLY);
  return meta;
}

TEST(Invite, ReadsAShareInvitation) {
  ::invite::InviteMetadata meta = Share();
  meta.mutable_share_metdata()->set_acl_node_id(std::string(16, 'n'));
  meta.mutable_share_metdata()->set_expiration("2030-01-02T03:04:05+01:00");
  auto invite = ReadShareInvite(Encoded(meta));
  ASSERT_TRUE(invite) << invite.error().message();
  EXPECT_EQ(invite->recipient, "bob@example.com");
  EXPECT_EQ(invite->share_type, ::invite::ShareInviteMetadata_ShareType_READ_ONLY);
  EXPECT_EQ(invite->collection_id, collection::ToID(std::string(16, 'c')));
  ASSERT_TRUE(invite->acl_node_id);
  EXPECT_EQ(*invite->acl_node_id, collection::ToID(std::string(16, 'n')));
  EXPECT_EQ(invite->expiration, collection::ParseLocalFsUpdate("2030-01-02T02:04:05Z")) << "carried in UTC";

  auto whole = ReadShareInvite(Encoded(Share()));
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->acl_node_id) << "no node: the whole collection";
  EXPECT_FALSE(whole->expiration);
}

TEST(Invite, RefusesWhatIsNotAShare) {
  ::invite::InviteMetadata mail = Share();
  mail.clear_invite_type();  // MAIL, the default, with share metadata beside it
  EXPECT_EQ(ReadShareInvite(Encoded(mail)).error().message(), "unsupported invite type MAIL");

  ::invite::InviteMetadata no_share = Share();
  no_share.mutable_mail_metadata()->set_message_id("m");
  EXPECT_FALSE(ReadShareInvite(Encoded(no_share)));

  // share_type 9 is not listed; it must not be read as EDIT_AND_SHARE.
  ::invite::InviteMetadata unlisted = Share();
  unlisted.mutable_share_metdata()->clear_share_type();
  std::string share = unlisted.share_metdata().SerializeAsString() + std::string("\x18\x09", 2);
  unlisted.mutable_share_metdata()->ParseFromString(share);
  EXPECT_EQ(ReadShareInvite(Encoded(unlisted)).error().message(), "unsupported share type 9");

  ::invite::InviteMetadata bad_time = Share();
  bad_time.mutable_share_metdata()->set_expiration("next week");
  EXPECT_FALSE(ReadShareInvite(Encoded(bad_time)));

  EXPECT_FALSE(ReadShareInvite("not base64!"));
  EXPECT_FALSE(ReadShareInvite(base64::encode(std::string("\xff\xff", 2))));
}

}  // namespace
}  // namespace zx::invite
