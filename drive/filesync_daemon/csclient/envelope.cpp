/*
 * Turns a request, the caller's keys and a request id into a serialized, signed envelope, or into
 * an error when an id, a signature or the encoding fails. Each form settles the id, wraps the keys
 * in callbacks through signers, gives these to the frame builder and lets finish convert the
 * frame. The form with a device passes it to the builder and the plain form passes null, which
 * decides whose signature the further keys sign. The key classes at the end make the signatures
 * that the callbacks return.
 */
#include "drive/filesync_daemon/csclient/envelope.hpp"

#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace {

using zx::logging::UserField;

// A device key whose signing failures are logged where the envelope is built.
class LoggedDevice final : public DeviceKeyI {
 public:
  // Both arguments are kept by reference, so the key and the uid string must outlive this object.
  LoggedDevice(const DeviceKeyI& key, const std::string& uid) : key_(key), uid_(uid) {}
  std::string GetDeviceID() const override { return key_.GetDeviceID(); }
  // Does nothing: the wrapped key is held as const, so its id can't be changed through this
  // wrapper.
  void SetDeviceID(std::string) override {}
  Result<collection::Signed> Sign(std::string_view payload) const override {
    auto s = key_.Sign(payload);
    if (!s) UserField(uid_).WithField("err", s.error()).Error("newSignedRequest.deviceKey.Sign");
    return s;
  }

 private:
  const DeviceKeyI& key_;
  const std::string& uid_;
};

// Prepares the signing callbacks for one envelope; nothing is signed until the builder calls them.
// The user callback refers to userKey and uid, and device is a bare pointer, so the result must
// not outlive the caller's arguments. userFailureIsError picks the log level of a failed user
// signature: error with a device, warning without one.
collection::EnvelopeSigners signers(const PrivateKeyI& userKey, const std::string& uid, const SigningKeys& keys,
                                    const DeviceKeyI* device, const char* userFailure, bool userFailureIsError) {
  collection::EnvelopeSigners out;
  out.user_id = uid;
  out.device = device;
  out.user = [&userKey, &uid, userFailure, userFailureIsError](std::string_view m) -> Result<collection::Signed> {
    auto s = userKey.Sign(m);
    if (!s) {
      auto e = UserField(uid).WithField("err", s.error());
      if (userFailureIsError) e.Error(userFailure);
      else e.Warn(userFailure);
      return fail(s.error());
    }
    return collection::Signed{std::move(s->signature), s->keyVersion};
  };
  for (const auto& key : keys) {
    // The callback holds its own copy of the key pointer, because a reference to the loop variable
    // would dangle once the loop moves on.
    out.further.push_back([key](std::string_view base) -> Result<collection::FurtherSignature> {
      auto sig = key->Sign(base);
      if (!sig) return fail(sig.error());
      collection::FurtherSignature f;
      f.sig = {sig->signature(), sig->key_version()};
      // The field that is set tells which kind of key signed. A collection role is the fallback,
      // so a new kind of signature needs its own branch before the last one or it would be taken
      // for a role.
      if (sig->has_group_id()) {
        f.kind = collection::FurtherSignature::Kind::kGroup;
        f.group_id = sig->group_id();
      } else if (sig->has_acl_role()) {
        f.kind = collection::FurtherSignature::Kind::kACLRole;
        f.role = sig->acl_role();
        f.maintainer_id = sig->maintainer_id();
      } else {
        f.kind = collection::FurtherSignature::Kind::kCollectionRole;
        f.role = sig->collection_role();
      }
      return f;
    });
  }
  return out;
}

// Encoding failures are the builder's own; signing failures were logged by their signer.
Result<signedRequest> finish(Result<collection::SignedFrame> frame, const std::string& uid, bool named) {
  if (!frame) {
    // The message text decides who logs: an error that starts with "encode " is logged here, any
    // other is only passed on. Changing that prefix in the builder would lose this log line.
    if (frame.error().message().starts_with("encode "))
      UserField(uid).WithField("err", frame.error()).Error("newSignedRequest.Marshal");
    return fail(frame.error());
  }
  // start goes along because envelope() cuts the data there: with 100 bytes and a start of 8, the
  // envelope is the 92 bytes from offset 8.
  return signedRequest{named ? std::move(frame->method) : std::string(), frame->request_id, std::move(frame->bytes),
                       frame->start};
}

}  // namespace

std::string MethodName(int method) { return collection::EnumText(::collection::FSMethod_descriptor(), method); }
std::string StatusName(int status) { return collection::EnumText(::collection::FSStatus_descriptor(), status); }

Result<ID> generateRequestID(const ID& requestID, const std::string& uid) {
  if (!requestID.IsZero()) return requestID;
  auto id = collection::NewID();
  // The failed result is logged and then returned as it is, so callers must test it before they
  // read the id.
  if (!id) UserField(uid).WithField("err", id.error()).Warn("generateRequestID.NewID");
  return id;
}

Result<signedRequest> newSignedRequest(::collection::FSRequest& req, const PrivateKeyI& userKey,
                                       const std::string& uid, const SigningKeys& signingKeys,
                                       const DeviceKeyI* deviceKey, const ID& requestID) {
  // A device key whose id is empty counts as no device key, so the envelope then names no device.
  if (deviceKey && !deviceKey->GetDeviceID().empty())
    return signWithDeviceKey(req, userKey, uid, signingKeys, *deviceKey, requestID);
  return noDeviceKeySign(req, userKey, uid, signingKeys, requestID);
}

Result<signedRequest> signWithDeviceKey(::collection::FSRequest& req, const PrivateKeyI& userKey,
                                        const std::string& uid, const SigningKeys& signingKeys,
                                        const DeviceKeyI& deviceKey, const ID& requestID) {
  auto id = generateRequestID(requestID, uid);
  if (!id) return fail(id.error());
  // The signers keep a pointer to this wrapper, so it has to stay in scope until the frame is
  // built.
  LoggedDevice device(deviceKey, uid);
  auto s = signers(userKey, uid, signingKeys, &device, "newSignedRequest.userKey.Sign", true);
  return finish(collection::BuildRequestFrame(req, s, *id), uid, true);
}

Result<signedRequest> noDeviceKeySign(::collection::FSRequest& req, const PrivateKeyI& userKey,
                                      const std::string& uid, const SigningKeys& signingKeys, const ID& requestID) {
  auto id = generateRequestID(requestID, uid);
  if (!id) return fail(id.error());
  auto s = signers(userKey, uid, signingKeys, nullptr, "newSignedRequest.Sign", false);
  return finish(collection::BuildRequestFrame(req, s, *id), uid, true);
}

Result<signedRequest> signedExportRequest(::collection::FSRequest& req, const PrivateKeyI& userKey,
                                          const std::string& uid, const ID& exportID, const DeviceKeyI& deviceKey,
                                          const std::optional<SigningKeys>& signingKeys) {
  // The id is drawn before any signing, so a failure here ends the call without using a key.
  auto id = collection::NewID();
  if (!id) {
    UserField(uid).WithField("err", id.error()).Warn("newSignedRequest.NewID");
    return fail(id.error());
  }
  LoggedDevice device(deviceKey, uid);
  // An absent list acts like an empty one. With a named object on both sides the conditional
  // yields a reference, so the caller's keys are not copied.
  static const SigningKeys none;
  auto s = signers(userKey, uid, signingKeys ? *signingKeys : none, &device, "newSignedRequest.userKey.Sign", true);
  // The builder asks for the id through a callback, which hands out the one drawn above however
  // often it is called.
  auto frame = collection::BuildExportFrame(req, s, exportID.view(), [&]() -> Result<ID> { return *id; });
  return finish(std::move(frame), uid, false);
}

// ---- signing keys ----

Result<::collection::FSEnvelope_Signature> SigningKey::Sign(std::string_view payload) const {
  auto s = Key->Sign(payload);
  if (!s) return fail(s.error());
  ::collection::FSEnvelope_Signature sig;
  // Setting the role records its presence even for OWNER, the enum's default value.
  sig.set_collection_role(static_cast<::collection::FSRole>(Role));
  sig.set_key_version(s->keyVersion);
  sig.set_signature(std::move(s->signature));
  return sig;
}

// Sets the ACL role and the maintainer id together, since signers() reads the maintainer id only
// after it has found an ACL role.
Result<::collection::FSEnvelope_Signature> ACLSigningKey::Sign(std::string_view payload) const {
  auto s = Key->Sign(payload);
  if (!s) return fail(s.error());
  ::collection::FSEnvelope_Signature sig;
  sig.set_acl_role(static_cast<::collection::Node_ACLRole>(ACLRole_));
  sig.set_key_version(s->keyVersion);
  sig.set_signature(std::move(s->signature));
  sig.set_maintainer_id(MaintainerID.str());
  return sig;
}

Result<::collection::FSEnvelope_Signature> GroupSigningKey::Sign(std::string_view payload) const {
  auto s = Key->Sign(payload);
  if (!s) return fail(s.error());
  ::collection::FSEnvelope_Signature sig;
  // A group signature carries no role; the group id alone marks its kind, and signers() looks for
  // it first.
  sig.set_group_id(GroupID.str());
  sig.set_key_version(s->keyVersion);
  sig.set_signature(std::move(s->signature));
  return sig;
}

// Signs without taking mu_, which the two methods below hold while they touch the device id, so a
// slow signature doesn't block them.
Result<collection::Signed> DeviceKey::Sign(std::string_view payload) const {
  auto s = deviceKey_->Sign(payload);
  if (!s) return fail(s.error());
  return collection::Signed{std::move(s->signature), s->keyVersion};
}

// Returns a copy made under the lock, so a later SetDeviceID on another thread can't change the
// string the caller holds.
std::string DeviceKey::GetDeviceID() const {
  std::lock_guard lock(mu_);
  return deviceIDAsUUID_;
}

void DeviceKey::SetDeviceID(std::string newDeviceID) {
  std::lock_guard lock(mu_);
  deviceIDAsUUID_ = std::move(newDeviceID);
}

}  // namespace zx::csclient
