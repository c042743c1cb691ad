#pragma once

// The protocol frame: how a request becomes the signed envelope that travels as one binary
// WebSocket frame, how incoming frames are told apart into answers and notifications, and the
// text by which a failed request is recognised everywhere ("(method=CREATE, err=BUSY)").
// Signing itself belongs to the keys; this code only takes signatures through the narrow
// signer types below.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace collection {
class FSRequest;
class FSMessage;
}  // namespace collection

namespace zx::collection {

// A request id is a 16-byte ID; answers name it in their request_id field.
using RequestID = ID;
using NewIDFn = std::function<Result<ID>()>;

// Signature bytes together with the version of the key that made them.
struct Signed {
  std::string signature;
  std::uint64_t key_version = 0;
};

// The device key that signs requests. GetDeviceID gives the device id's text as bytes (empty
// when the device has none).
class DeviceKeyI {
 public:
  virtual ~DeviceKeyI() = default;
  virtual std::string GetDeviceID() const = 0;
  virtual void SetDeviceID(std::string device_id) = 0;
  virtual Result<Signed> Sign(std::string_view payload) const = 0;
};

// One further signature of an envelope: by a collection role key, an access-control role key
// of a node, or a group key.
struct FurtherSignature {
  enum class Kind { kCollectionRole, kACLRole, kGroup };
  Kind kind = Kind::kCollectionRole;
  int role = 0;                    // FSRole for kCollectionRole, Node.ACLRole for kACLRole
  std::string maintainer_id;       // kACLRole: the node's 16-byte id
  std::string group_id;            // kGroup: the group's 16-byte id
  Signed sig;
};

// Signs the base signature with the user key or with one further key.
using UserSigner = std::function<Result<Signed>(std::string_view)>;
using FurtherSigner = std::function<Result<FurtherSignature>(std::string_view base_signature)>;

struct EnvelopeSigners {
  std::string user_id;
  UserSigner user;
  std::vector<FurtherSigner> further;  // in the order the envelope lists them
  const DeviceKeyI* device = nullptr;   // may be absent
};

inline constexpr std::uint64_t kAPIVersionDevice = 21;
inline constexpr std::uint64_t kAPIVersionUser = 3;

struct SignedFrame {
  // The encoded FSEnvelope is bytes from start on: a block request is encoded once, behind room
  // for the fields that signing gives it, and is not moved up when they take less.
  std::string bytes;
  std::size_t start = 0;
  RequestID request_id{};
  std::string method;  // the method's text, for logging
  std::string_view envelope() const { return std::string_view(bytes).substr(start); }
};

// A request is signed with the device key when one is given and it reports a non-empty device
// id; the request's api_version says which (21 with the device key, 3 without). The builder
// signs what it is given, so callers set api_version = APIVersion(signers) first.
bool SignsWithDevice(const EnvelopeSigners& signers);
std::uint64_t APIVersion(const EnvelopeSigners& signers);

// Builds the frame of an ordinary request. With the device key an unset request id field is
// filled with the request id before the request is encoded. The caller's request id is used
// when given and not all zero bytes, else a new one.
Result<SignedFrame> BuildRequestFrame(::collection::FSRequest& request, const EnvelopeSigners& signers,
                                      std::optional<RequestID> caller_id = std::nullopt,
                                      const NewIDFn& new_id = NewID);

// The organisation export's frame: device-signed, always a new request id, the request's id
// left alone, further keys only when the caller passes some, and data_export_id set.
Result<SignedFrame> BuildExportFrame(::collection::FSRequest& request, const EnvelopeSigners& signers,
                                     std::string_view data_export_id,
                                     const NewIDFn& new_id = NewID);

// The answer that the client makes up itself: MALFORMED_REQUEST when a frame could not be
// built (nothing else set), SERVER_ERROR with the request id when it gave up on a request.
void FillMalformedRequestAnswer(::collection::FSMessage& answer);
void FillGaveUpAnswer(::collection::FSMessage& answer, const RequestID& request_id);

// One incoming frame, decoded.
struct Incoming {
  enum class Kind { kAnswer, kNotification, kIgnored };
  Kind kind = Kind::kIgnored;
  RequestID request_id{};                         // answers only
  std::unique_ptr<::collection::FSMessage> message;  // answers and notifications
};

// Text frames carry no protocol message and are ignored, as is a NOTIFICATION message without
// its notification record. A binary frame that does not decode is an error.
Result<Incoming> RouteFrame(std::string_view data, bool binary);

// The status of an answer as it arrived: a number the schema does not list is kept as that
// number, never read as OK. An answer without status is OK.
int AnswerStatus(const ::collection::FSMessage& answer);
int RequestMethod(const ::collection::FSRequest& request);

// "(method=<method>, err=<status>)" with value names, or decimal digits for unlisted values.
std::string MethodStatusText(int method, int status);

// OK, or the failure of the request: an error whose text is MethodStatusText. Callers add the
// request id and the server's error_message around it.
Status CheckAnswer(int method, const ::collection::FSMessage& answer);

// True when the error, or one it wraps, is the failure of that method with that status.
bool IsRequestFailure(const Error& err, int method, int status);

}  // namespace zx::collection
