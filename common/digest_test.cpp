/*
 * Compares the digests with published answers, then checks that hashing in pieces gives the same
 * result as hashing at once. Raw results go through hex encoding so that a failure prints readable
 * text.
 */
#include "common/digest.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"

namespace {

using namespace zx;

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex::encode(digest::sha256(std::string(1'000'000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(hex::encode(digest::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex::encode(digest::sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // RFC 4231, tests 1 and 2.
  EXPECT_EQ(hex::encode(digest::hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex::encode(digest::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, PiecesHashLikeTheWhole) {
  std::string data(200'003, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  digest::Sha256 h;
  // 65,537 is 1,024 blocks of 64 bytes plus one byte, so pieces end inside a block and the hasher
  // has to carry the rest over. The 200,003 bytes make three such pieces and a last one of 3,392.
  for (std::size_t at = 0; at < data.size(); at += 65'537) h.update(std::string_view(data).substr(at, 65'537));
  EXPECT_EQ(h.finish(), digest::sha256(data));
  // The hasher starts over once it has given its digest.
  h.update("abc");
  // Matches only if nothing of the first data is left in the hasher.
  EXPECT_EQ(h.finish(), digest::sha256("abc"));
}

}  // namespace
