#include "drive/filesync_daemon/collection/grant_statement.hpp"

#include <gtest/gtest.h>

#include "proto/collections.pb.h"

namespace zx::collection {
namespace {

TEST(GrantStatement, NamesTheRoleAsSentAndTheLowerCasedRecipient) {
  EXPECT_EQ(GrantStatement("Bob@Example.com", 3, "0a0b0c0d-0000-0000-0000-000000000001", ::collection::VIEWER, 7, "abc"),
            "bob@example.com,3,0a0b0c0d-0000-0000-0000-000000000001,READER,7,"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SentRole(::collection::VIEWER), ::collection::READER);
  EXPECT_EQ(SentRole(::collection::SHARER), ::collection::SHARER);
}

}  // namespace
}  // namespace zx::collection
