/*
 * Pins the serialized bytes of a sealed value and checks which stored values are read as bare
 * ciphertext.
 */
#include "drive/filesync_daemon/zxkeys/sealed_data.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "proto/key.pb.h"

namespace zx::zxkeys {
namespace {

TEST(SealedData, WritesVersionAndProof) {
  // Comparing the whole output catches a changed field number or type, which a round trip through
  // the same schema would not notice.
  EXPECT_EQ(hex::encode(EncodeSealedData("ct")), "08011202637419" "0100000000000000");
  StoredSeal back = ReadStoredSeal(EncodeSealedData("ct"));
  EXPECT_TRUE(back.fips);
  EXPECT_EQ(back.ciphertext, "ct");
}

TEST(SealedData, AnythingElseIsABareCiphertext) {
  ZXKeys::SealedData no_proof;
  no_proof.set_protocol_version(1);
  no_proof.set_ciphertext("ct");
  no_proof.set_proof(0);
  const std::string zero = no_proof.SerializeAsString();
  const std::string unset = ZXKeys::SealedData().SerializeAsString();
  // Covers both ways to fail: a message without proof 1, and bytes that are no such message.
  for (const std::string& stored : {zero, unset, std::string("\xff\xff\xff", 3), std::string("raw hybrid bytes")}) {
    StoredSeal s = ReadStoredSeal(stored);
    EXPECT_FALSE(s.fips) << hex::encode(stored);
    EXPECT_EQ(s.ciphertext, stored);
  }
}

}  // namespace
}  // namespace zx::zxkeys
