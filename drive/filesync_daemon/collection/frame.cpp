#include "drive/filesync_daemon/collection/frame.hpp"

#include <fmt/format.h>

#include "common/overwrite.hpp"

#include "drive/filesync_daemon/collection/enums.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

namespace pb = ::collection;

namespace {

void FillSignature(pb::FSEnvelope_Signature& out, const FurtherSignature& in) {
  switch (in.kind) {
    case FurtherSignature::Kind::kCollectionRole:
      // Written also for OWNER, the field's default, so that the server sees which role signed.
      out.set_collection_role(static_cast<pb::FSRole>(in.role));
      break;
    case FurtherSignature::Kind::kACLRole:
      out.set_acl_role(static_cast<pb::Node_ACLRole>(in.role));
      out.set_maintainer_id(in.maintainer_id);
      break;
    case FurtherSignature::Kind::kGroup:
      out.set_group_id(in.group_id);
      break;
  }
  out.set_key_version(in.sig.key_version);
  out.set_signature(in.sig.signature);
}

Status AddFurtherSignatures(pb::FSEnvelope& env, const std::vector<FurtherSigner>& signers,
                            std::string_view base) {
  for (const FurtherSigner& sign : signers) {
    if (!sign) return fail("sign with further key: no signer");
    auto sig = sign(base);
    if (!sig) return fail(sig.error().wrap("sign with further key"));
    FillSignature(*env.add_signatures(), *sig);
  }
  return {};
}

// The envelope is written in two parts around its signed payload (field 4): the fields before
// it (user id, user key version, request id), the payload as signature then request, and the
// fields after it. The bytes are those of the whole message encoded at once, but the request is
// encoded once, straight into the frame behind room for what goes before it, and signed where it
// lies: a block request is neither copied into the payload nor the payload into the envelope.
// What goes before it is written at the end of that room, where the envelope then starts.
constexpr std::uint8_t kSignedPayloadTag = (pb::FSEnvelope::kSignedPayloadFieldNumber << 3) | 2;
constexpr std::size_t kLeadRoom = 1024;  // more than the leading fields and a signature take

void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// What signing the payload gives the envelope.
struct PayloadSigning {
  std::string signature;  // goes before the request in the signed payload
  std::uint64_t user_key_version = 0;
  pb::FSEnvelope tail;  // the fields after the signed payload
};
using SignPayload = std::function<Result<PayloadSigning>(std::string_view payload)>;

struct EncodedFrame {
  std::string bytes;
  std::size_t start = 0;  // where the envelope begins in bytes
};

Result<EncodedFrame> EncodeFrame(const pb::FSRequest& request, const EnvelopeSigners& signers,
                                 const RequestID& request_id, const SignPayload& sign) {
  const std::size_t n = request.ByteSizeLong();
  std::string frame;
  frame.reserve(kLeadRoom + n + kLeadRoom);
  ResizeForOverwrite(frame, kLeadRoom + n);  // written over whole: not zero-filled first
  if (!request.SerializeToArray(frame.data() + kLeadRoom, static_cast<int>(n))) return fail("encode request");
  auto signing = sign(std::string_view(frame).substr(kLeadRoom, n));
  if (!signing) return fail(signing.error());

  pb::FSEnvelope head;
  head.set_user_id(signers.user_id);
  head.set_user_key_version(signing->user_key_version);
  head.set_request_id(request_id.str());
  std::string lead;
  if (!head.AppendToString(&lead)) return fail("encode envelope");
  lead.push_back(static_cast<char>(kSignedPayloadTag));
  AppendVarint(lead, signing->signature.size() + n);
  lead += signing->signature;
  std::size_t start = 0;
  if (lead.size() <= kLeadRoom) {
    start = kLeadRoom - lead.size();
    lead.copy(frame.data() + start, lead.size());
  } else {
    frame.replace(0, kLeadRoom, lead);
  }
  if (!signing->tail.AppendToString(&frame)) return fail("encode envelope");
  return EncodedFrame{std::move(frame), start};
}

// Device-signed envelope shared by ordinary and export requests: the payload is signed by the
// device, and the user key and every further key sign the device signature.
Result<SignedFrame> DeviceFrame(pb::FSRequest& request, const EnvelopeSigners& signers,
                                const RequestID& request_id, bool fill_request_id,
                                std::string_view data_export_id, bool is_export) {
  if (!signers.user) return fail("sign request: no user key");
  if (fill_request_id && !request.has_id()) request.set_id(request_id.str());
  auto bytes = EncodeFrame(request, signers, request_id, [&](std::string_view payload) -> Result<PayloadSigning> {
    auto device_sig = signers.device->Sign(payload);
    if (!device_sig) return fail(device_sig.error().wrap("sign with device key"));
    auto user_sig = signers.user(device_sig->signature);
    if (!user_sig) return fail(user_sig.error().wrap("sign with user key"));
    PayloadSigning out;
    if (auto st = AddFurtherSignatures(out.tail, signers.further, device_sig->signature); !st) return fail(st.error());
    out.tail.set_user_signature(user_sig->signature);
    out.tail.set_device_id(signers.device->GetDeviceID());
    out.tail.set_device_key_version(device_sig->key_version);
    if (is_export) out.tail.set_data_export_id(std::string(data_export_id));
    out.signature = std::move(device_sig->signature);
    out.user_key_version = user_sig->key_version;
    return out;
  });
  if (!bytes) return fail(bytes.error());
  return SignedFrame{std::move(bytes->bytes), bytes->start, request_id,
                     EnumText(pb::FSMethod_descriptor(), RequestMethod(request))};
}

Result<SignedFrame> UserFrame(pb::FSRequest& request, const EnvelopeSigners& signers,
                              const RequestID& request_id) {
  if (!signers.user) return fail("sign request: no user key");
  auto bytes = EncodeFrame(request, signers, request_id, [&](std::string_view payload) -> Result<PayloadSigning> {
    auto user_sig = signers.user(payload);
    if (!user_sig) return fail(user_sig.error().wrap("sign with user key"));
    PayloadSigning out;
    if (auto st = AddFurtherSignatures(out.tail, signers.further, user_sig->signature); !st) return fail(st.error());
    out.signature = std::move(user_sig->signature);
    out.user_key_version = user_sig->key_version;
    return out;
  });
  if (!bytes) return fail(bytes.error());
  return SignedFrame{std::move(bytes->bytes), bytes->start, request_id,
                     EnumText(pb::FSMethod_descriptor(), RequestMethod(request))};
}

}  // namespace

bool SignsWithDevice(const EnvelopeSigners& signers) {
  return signers.device != nullptr && !signers.device->GetDeviceID().empty();
}

std::uint64_t APIVersion(const EnvelopeSigners& signers) {
  return SignsWithDevice(signers) ? kAPIVersionDevice : kAPIVersionUser;
}

Result<SignedFrame> BuildRequestFrame(pb::FSRequest& request, const EnvelopeSigners& signers,
                                      std::optional<RequestID> caller_id,
                                      const NewIDFn& new_id) {
  RequestID request_id;
  if (caller_id && !caller_id->IsZero()) {
    request_id = *caller_id;
  } else {
    auto fresh = new_id();
    if (!fresh) return fail(fresh.error().wrap("new request id"));
    request_id = *fresh;
  }
  if (SignsWithDevice(signers))
    return DeviceFrame(request, signers, request_id, /*fill_request_id=*/true, {}, /*is_export=*/false);
  return UserFrame(request, signers, request_id);
}

Result<SignedFrame> BuildExportFrame(pb::FSRequest& request, const EnvelopeSigners& signers,
                                     std::string_view data_export_id,
                                     const NewIDFn& new_id) {
  if (signers.device == nullptr) return fail("sign export request: no device key");
  auto fresh = new_id();
  if (!fresh) return fail(fresh.error().wrap("new request id"));
  return DeviceFrame(request, signers, *fresh, /*fill_request_id=*/false, data_export_id, /*is_export=*/true);
}

void FillMalformedRequestAnswer(pb::FSMessage& answer) {
  answer.Clear();
  answer.set_status(pb::MALFORMED_REQUEST);
}

void FillGaveUpAnswer(pb::FSMessage& answer, const RequestID& request_id) {
  answer.Clear();
  answer.set_status(pb::SERVER_ERROR);
  answer.set_request_id(request_id.str());
}

Result<Incoming> RouteFrame(std::string_view data, bool binary) {
  Incoming in;
  if (!binary) return in;
  auto msg = std::make_unique<pb::FSMessage>();
  if (!msg->ParseFromArray(data.data(), static_cast<int>(data.size())))
    return fail("proto: cannot parse invalid wire-format data");
  if (msg->type() == pb::FSMessage_Type_NOTIFICATION) {
    if (!msg->has_notification()) return in;
    in.kind = Incoming::Kind::kNotification;
  } else {
    in.kind = Incoming::Kind::kAnswer;
    in.request_id = ToID(msg->request_id());
  }
  in.message = std::move(msg);
  return in;
}

int AnswerStatus(const pb::FSMessage& answer) {
  return RawEnumField(answer, pb::FSMessage::kStatusFieldNumber).value_or(pb::OK);
}

int RequestMethod(const pb::FSRequest& request) {
  return RawEnumField(request, pb::FSRequest::kMethodFieldNumber).value_or(pb::UNKNOWN);
}

std::string MethodStatusText(int method, int status) {
  return fmt::format("(method={}, err={})", EnumText(pb::FSMethod_descriptor(), method),
                     EnumText(pb::FSStatus_descriptor(), status));
}

Status CheckAnswer(int method, const pb::FSMessage& answer) {
  const int status = AnswerStatus(answer);
  if (status == pb::OK) return {};
  return fail(MethodStatusText(method, status));
}

bool IsRequestFailure(const Error& err, int method, int status) {
  const std::string text = MethodStatusText(method, status);
  for (const Error* e = &err; e != nullptr; e = e->cause())
    if (e->message().find(text) != std::string::npos) return true;
  return false;
}

}  // namespace zx::collection
