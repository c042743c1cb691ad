/*
 * Checks the field search against protobuf's own serializer and parser: what is found must equal
 * the submessage encoded alone, and what remains must parse as the request without it.
 */
#include "standins/collection_server/laid_field.hpp"

#include <gtest/gtest.h>

#include "proto/collections.pb.h"

namespace zx::collserver {
namespace {

using ::collection::FSRequest;

FSRequest uploadRequest() {
  FSRequest r;
  r.set_method(::collection::UPLOAD_BLOCK);
  r.set_collection_id(std::string(16, 'c'));
  r.mutable_upload()->set_block_id("id");
  r.mutable_upload()->set_data(std::string(70000, 'd'));  // a length of three varint bytes
  r.mutable_upload()->set_block_size(7);
  return r;
}

TEST(LaidField, FindsTheSoleFieldWhereItLiesAndTheRestParsesWithoutIt) {
  const FSRequest r = uploadRequest();
  const std::string bytes = r.SerializeAsString();
  auto f = FindSoleField(bytes, FSRequest::kUploadFieldNumber);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->value, r.upload().SerializeAsString());
  // Equal bytes could be a copy, so the addresses are compared: the value ends where the field
  // does.
  EXPECT_EQ(f->value.data(), bytes.data() + f->end - f->value.size()) << "a view into the message, not a copy";
  FSRequest rest;
  ASSERT_TRUE(rest.ParseFromString(Without(bytes, *f)));
  FSRequest expected = r;
  expected.clear_upload();
  EXPECT_EQ(rest.SerializeAsString(), expected.SerializeAsString());
}

TEST(LaidField, LeavesEveryOtherMessageToAWholeParse) {
  const std::string bytes = uploadRequest().SerializeAsString();
  // Appended to the first message, this gives a second upload field, which is valid protobuf but
  // not a sole field.
  FSRequest second;
  second.mutable_upload()->set_hash("merged in");
  // The byte 0x0f is a tag for field 1 with wire type 7, which does not exist, so a fault after
  // the wanted field still rejects the message.
  const struct {
    const char* what;
    std::string message;
    int number;
  } cases[] = {
      {"absent", bytes, FSRequest::kDownloadFieldNumber},
      {"twice, which a parse merges", bytes + second.SerializeAsString(), FSRequest::kUploadFieldNumber},
      {"not length-delimited", bytes, FSRequest::kMethodFieldNumber},
      {"cut inside the field", bytes.substr(0, bytes.size() - 10), FSRequest::kUploadFieldNumber},
      {"a bad field after it", bytes + std::string("\x0f", 1), FSRequest::kUploadFieldNumber},
  };
  for (const auto& c : cases) EXPECT_FALSE(FindSoleField(c.message, c.number).has_value()) << c.what;
}

}  // namespace
}  // namespace zx::collserver
