#pragma once

// Signing a request into the envelope that travels to the collection server.

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"

namespace collection {
class FSRequest;
class FSMessage;
}  // namespace collection

namespace zx::csclient {

struct signedRequest {
  std::string reqMethod;  // the method's name, for logs; empty for the export form
  ID reqID;
  std::string data;  // the serialized envelope from start on
  std::size_t start = 0;
  std::string_view envelope() const { return std::string_view(data).substr(start); }
};

// The request id to send under: a non-zero id unchanged, else a new random one.
Result<ID> generateRequestID(const ID& requestID, const std::string& uid);

// The device form when deviceKey is present with a device id, else the plain form. The device
// form fills the request's unset id field with the request id, so the caller sees it.
Result<signedRequest> newSignedRequest(::collection::FSRequest& req, const PrivateKeyI& userKey,
                                       const std::string& uid, const SigningKeys& signingKeys,
                                       const DeviceKeyI* deviceKey, const ID& requestID);
Result<signedRequest> signWithDeviceKey(::collection::FSRequest& req, const PrivateKeyI& userKey, const std::string& uid,
                                        const SigningKeys& signingKeys, const DeviceKeyI& deviceKey,
                                        const ID& requestID);
Result<signedRequest> noDeviceKeySign(::collection::FSRequest& req, const PrivateKeyI& userKey,
                                      const std::string& uid, const SigningKeys& signingKeys, const ID& requestID);
// Organisation export: the device form under a fresh id, with the export's id attached.
Result<signedRequest> signedExportRequest(::collection::FSRequest& req, const PrivateKeyI& userKey,
                                          const std::string& uid, const ID& exportID, const DeviceKeyI& deviceKey,
                                          const std::optional<SigningKeys>& signingKeys);

// Name of a method or status value; a value the schema does not list prints as its number.
std::string MethodName(int method);
std::string StatusName(int status);

}  // namespace zx::csclient
