#include "drive/filesync_daemon/collection/frame.hpp"

#include <gtest/gtest.h>

#include "proto/collections.pb.h"

namespace zx::collection {
namespace {

namespace pb = ::collection;

class FakeDevice : public DeviceKeyI {
 public:
  explicit FakeDevice(std::string id) : id_(std::move(id)) {}
  std::string GetDeviceID() const override { return id_; }
  void SetDeviceID(std::string id) override { id_ = std::move(id); }
  Result<Signed> Sign(std::string_view payload) const override {
    if (fail_) return fail("device locked");
    signed_payload_ = std::string(payload);
    return Signed{"DEVSIG", 7};
  }
  bool fail_ = false;
  mutable std::string signed_payload_;

 private:
  std::string id_;
};

struct Recorder {
  std::vector<std::string> user_inputs;
  std::vector<std::string> further_inputs;
};

EnvelopeSigners Signers(Recorder& rec, const DeviceKeyI* device) {
  EnvelopeSigners s;
  s.user_id = "alice@example.com";
  s.device = device;
  s.user = [&rec](std::string_view in) -> Result<Signed> {
    rec.user_inputs.emplace_back(in);
    return Signed{"USERSIG", 5};
  };
  s.further.push_back([&rec](std::string_view in) -> Result<FurtherSignature> {
    rec.further_inputs.emplace_back(in);
    FurtherSignature f;
    f.kind = FurtherSignature::Kind::kCollectionRole;
    f.role = pb::OWNER;
    f.sig = {"OWNERSIG", 3};
    return f;
  });
  s.further.push_back([&rec](std::string_view in) -> Result<FurtherSignature> {
    rec.further_inputs.emplace_back(in);
    FurtherSignature f;
    f.kind = FurtherSignature::Kind::kACLRole;
    f.role = pb::Node_ACLRole_WRITER;
    f.maintainer_id = std::string(16, 'm');
    f.sig = {"NODESIG", 2};
    return f;
  });
  return s;
}

RequestID Fixed(std::uint8_t b) { return ToID(std::string(16, static_cast<char>(b))); }

// The frame decodes, and it is byte for byte what protobuf writes for the same envelope.
pb::FSEnvelope Decode(const SignedFrame& frame) {
  pb::FSEnvelope env;
  EXPECT_TRUE(env.ParseFromArray(frame.envelope().data(), static_cast<int>(frame.envelope().size())));
  EXPECT_TRUE(env.SerializeAsString() == frame.envelope()) << "not the envelope's own encoding";
  return env;
}

// Also with leading fields too long for the room the request is encoded behind.
TEST(BuildRequestFrame, BlockSizedRequestIsSignedAndCarriedWhole) {
  for (const auto& [withDevice, userID] : {std::pair<bool, std::string>{true, "alice@example.com"},
                                           {false, "alice@example.com"},
                                           {true, std::string(3000, 'a') + "@example.com"}}) {
    Recorder rec;
    FakeDevice device(withDevice ? "device-uuid" : "");
    EnvelopeSigners signers = Signers(rec, &device);
    signers.user_id = userID;
    pb::FSRequest request;
    request.set_method(pb::UPLOAD_BLOCK);
    request.mutable_upload()->set_data(std::string(2 * 1024 * 1024 + 28, 'b'));
    auto frame = BuildRequestFrame(request, signers, std::nullopt, []() -> Result<ID> { return Fixed(4); });
    ASSERT_TRUE(frame) << frame.error().message();
    pb::FSEnvelope env = Decode(*frame);
    EXPECT_EQ(env.user_id(), userID);
    const std::string sig = withDevice ? "DEVSIG" : "USERSIG";
    ASSERT_EQ(env.signed_payload().substr(0, sig.size()), sig);
    pb::FSRequest carried;
    ASSERT_TRUE(carried.ParseFromString(env.signed_payload().substr(sig.size())));
    EXPECT_EQ(carried.upload().data(), request.upload().data());
  }
}

TEST(BuildRequestFrame, WithDeviceKeySignsTheDeviceSignature) {
  Recorder rec;
  FakeDevice device("device-uuid");
  EnvelopeSigners signers = Signers(rec, &device);
  pb::FSRequest request;
  request.set_method(pb::SUBSCRIBE_ALL);
  request.set_api_version(APIVersion(signers));

  auto frame = BuildRequestFrame(request, signers, std::nullopt, []() -> Result<ID> { return Fixed(9); });
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->method, "SUBSCRIBE_ALL");
  EXPECT_EQ(frame->request_id, Fixed(9));

  pb::FSEnvelope env = Decode(*frame);
  EXPECT_EQ(env.user_id(), "alice@example.com");
  EXPECT_EQ(env.request_id(), std::string(16, '\x09'));
  EXPECT_EQ(env.device_id(), "device-uuid");
  EXPECT_EQ(env.device_key_version(), 7u);
  EXPECT_EQ(env.user_signature(), "USERSIG");
  EXPECT_EQ(env.user_key_version(), 5u);
  EXPECT_FALSE(env.has_data_export_id());

  // The payload names the request: its id is the request id, and it is what the device signed.
  ASSERT_EQ(env.signed_payload().substr(0, 6), "DEVSIG");
  pb::FSRequest signed_request;
  ASSERT_TRUE(signed_request.ParseFromString(env.signed_payload().substr(6)));
  EXPECT_EQ(signed_request.id(), env.request_id());
  EXPECT_EQ(signed_request.api_version(), 21u);
  EXPECT_EQ(device.signed_payload_, env.signed_payload().substr(6));

  EXPECT_EQ(rec.user_inputs, std::vector<std::string>{"DEVSIG"});
  EXPECT_EQ(rec.further_inputs, (std::vector<std::string>{"DEVSIG", "DEVSIG"}));
  ASSERT_EQ(env.signatures_size(), 2);
  EXPECT_TRUE(env.signatures(0).has_collection_role()) << "OWNER is written although it is the default";
  EXPECT_EQ(env.signatures(0).key_version(), 3u);
  EXPECT_EQ(env.signatures(0).signature(), "OWNERSIG");
  EXPECT_FALSE(env.signatures(0).has_maintainer_id());
  EXPECT_EQ(env.signatures(1).role_case(), pb::FSEnvelope_Signature::kAclRole);
  EXPECT_EQ(env.signatures(1).acl_role(), pb::Node_ACLRole_WRITER);
  EXPECT_EQ(env.signatures(1).maintainer_id(), std::string(16, 'm'));
  EXPECT_FALSE(env.signatures(1).has_group_id());
}

TEST(BuildRequestFrame, WithoutDeviceKeyTheUserSignsThePayload) {
  Recorder rec;
  FakeDevice no_id("");  // a device key without a device id does not sign
  for (const DeviceKeyI* device : {static_cast<const DeviceKeyI*>(nullptr), static_cast<const DeviceKeyI*>(&no_id)}) {
    rec = {};
    EnvelopeSigners signers = Signers(rec, device);
    signers.further.resize(1);
    EXPECT_EQ(APIVersion(signers), 3u);
    pb::FSRequest request;  // nothing set: encodes to zero bytes

    auto frame = BuildRequestFrame(request, signers, Fixed(0), []() -> Result<ID> { return Fixed(4); });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->request_id, Fixed(4)) << "an all-zero caller id is replaced";
    pb::FSEnvelope env = Decode(*frame);
    EXPECT_EQ(env.signed_payload(), "USERSIG") << "the base signature alone";
    EXPECT_FALSE(request.has_id());
    EXPECT_EQ(rec.user_inputs, std::vector<std::string>{""});
    EXPECT_EQ(rec.further_inputs, std::vector<std::string>{"USERSIG"});
    EXPECT_FALSE(env.has_user_signature());
    EXPECT_FALSE(env.has_device_id());
    EXPECT_FALSE(env.has_device_key_version());
    EXPECT_EQ(env.user_key_version(), 5u);
  }
}

TEST(BuildRequestFrame, KeepsTheCallersIdsAndStopsOnSigningFailure) {
  Recorder rec;
  FakeDevice device("d");
  EnvelopeSigners signers = Signers(rec, &device);
  pb::FSRequest share;
  share.set_method(pb::HANDLE_SHARE);
  share.set_id(std::string(16, 's'));
  auto frame = BuildRequestFrame(share, signers, Fixed(2));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->request_id, Fixed(2));
  EXPECT_EQ(share.id(), std::string(16, 's')) << "the share's id is not replaced";

  device.fail_ = true;
  pb::FSRequest other;
  auto failed = BuildRequestFrame(other, signers);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sign with device key: device locked");
  EXPECT_TRUE(rec.user_inputs.size() == 1) << "nothing further was signed";

  pb::FSMessage answer;
  answer.set_request_id("x");
  FillMalformedRequestAnswer(answer);
  EXPECT_EQ(answer.ByteSizeLong(), 2u);
  EXPECT_EQ(answer.status(), pb::MALFORMED_REQUEST);
  FillGaveUpAnswer(answer, Fixed(1));
  EXPECT_EQ(answer.status(), pb::SERVER_ERROR);
  EXPECT_EQ(answer.request_id(), std::string(16, '\x01'));
}

TEST(BuildExportFrame, AlwaysNewIdAndExportIdOnly) {
  Recorder rec;
  FakeDevice device("d");
  EnvelopeSigners signers = Signers(rec, &device);
  signers.further.clear();
  pb::FSRequest request;
  request.set_method(pb::SNAPSHOT);
  request.set_for_user("bob@example.com");
  auto frame = BuildExportFrame(request, signers, std::string(16, 'e'), []() -> Result<ID> { return Fixed(8); });
  ASSERT_TRUE(frame);
  pb::FSEnvelope env = Decode(*frame);
  EXPECT_EQ(env.data_export_id(), std::string(16, 'e'));
  EXPECT_EQ(env.request_id(), std::string(16, '\x08'));
  EXPECT_EQ(env.signatures_size(), 0);
  EXPECT_EQ(env.user_signature(), "USERSIG");
  EXPECT_FALSE(request.has_id());

  signers.device = nullptr;
  EXPECT_FALSE(BuildExportFrame(request, signers, "e"));
}

TEST(RouteFrame, SeparatesAnswersNotificationsAndNoise) {
  pb::FSMessage answer;
  answer.set_request_id("abcd");
  auto in = RouteFrame(answer.SerializeAsString(), true);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, Incoming::Kind::kAnswer);
  EXPECT_EQ(in->request_id, ToID(std::string("abcd") + std::string(12, '\0')));

  pb::FSMessage bare;
  bare.set_type(pb::FSMessage_Type_NOTIFICATION);
  EXPECT_EQ(RouteFrame(bare.SerializeAsString(), true)->kind, Incoming::Kind::kIgnored);
  bare.mutable_notification()->set_seq(3);
  auto note = RouteFrame(bare.SerializeAsString(), true);
  ASSERT_EQ(note->kind, Incoming::Kind::kNotification);
  EXPECT_EQ(note->message->notification().seq(), 3u);

  EXPECT_EQ(RouteFrame(answer.SerializeAsString(), false)->kind, Incoming::Kind::kIgnored);
  EXPECT_FALSE(RouteFrame("\xff\xff", true));
}

TEST(RequestFailure, TextNamesMethodAndStatus) {
  pb::FSMessage ok;
  EXPECT_TRUE(CheckAnswer(pb::CREATE, ok)) << "an empty answer is a success";

  pb::FSMessage conflict;
  conflict.set_status(pb::NAME_CONFLICT);
  auto st = CheckAnswer(pb::CREATE, conflict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "(method=CREATE, err=NAME_CONFLICT)");
  Error wrapped = st.error().wrap("requestID=0000, errMsg=exists");
  EXPECT_TRUE(IsRequestFailure(wrapped, pb::CREATE, pb::NAME_CONFLICT));
  EXPECT_FALSE(IsRequestFailure(wrapped, pb::UPDATE, pb::NAME_CONFLICT));

  // A status the schema does not list is a failure that shows its number.
  pb::FSMessage unlisted;
  ASSERT_TRUE(unlisted.ParseFromString(std::string("\x18\x1b", 2)));
  EXPECT_EQ(AnswerStatus(unlisted), 27);
  auto bad = CheckAnswer(pb::FETCH_DIR, unlisted);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "(method=FETCH_DIR, err=27)");
  EXPECT_EQ(MethodStatusText(12, 5), "(method=12, err=SERVER_ERROR)");
}

}  // namespace
}  // namespace zx::collection
