/*
 * Performs key operations by sending them as PUT requests to a crypto server, so that signing and
 * unwrapping need no private key in this process. The remote key classes turn each call into a
 * call on one of two clients, one acting for a user and one bound to a user's export. The clients
 * build the JSON body and the path, send them through an httpPutClientI and read the needed
 * members from the answer. CryptoKeySource joins keys and clients for one server address. Failures
 * travel back as Result or Status and are logged by the key objects, except that Verify can only
 * answer false.
 */
#include "drive/filesync_daemon/userkeys/userkeys.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "drive/filesync_daemon/httpclient/json_body.hpp"
#include "drive/filesync_daemon/httpclient/json_fields.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::userkeys {

using httpclient::BytesMember;
using httpclient::Decoded;
using httpclient::JSONWithBytes;
using httpclient::Member;
using httpclient::PathSegment;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The error or warning record of a failed key operation, as "<type>.<operation>".
void keyFailure(logging::Level level, std::string_view what, std::string_view uid, const Error& err) {
  // The source location is taken here and not at the caller, so it is the text in what that tells
  // which operation failed.
  logging::UserField(uid).WithField("err", err).Log(level, what, std::source_location::current());
}

std::int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// The outcome fields shared by both decrypt records.
logging::Entry decryptOutcome(logging::Entry e, const Result<std::string>& plain,
                              std::chrono::steady_clock::time_point started) {
  // Either the error or the size of the plaintext is added, never the plaintext itself, and new
  // fields have to keep to that. The time is measured in this call, so it belongs right after the
  // decrypt.
  if (!plain) {
    return e.WithField("error", plain.error()).WithField("elapsedMs", elapsedMs(started)).WithField("status", "failed");
  }
  return e.WithField("elapsedMs", elapsedMs(started))
      .WithField("plaintextBytes", static_cast<std::uint64_t>(plain->size()))
      .WithField("status", "success");
}

}  // namespace

// Both methods only forward to the HTTP functions. They sit behind httpPutClientI so that a client
// can be built with another sender.
Status httpPutClient::Put(std::string_view server, std::string_view endpoint, std::string_view body, json* result,
                          std::string_view userID) {
  return httpclient::PutJSONText(server, endpoint, body, result, userID);
}

Status httpPutClient::PutWithBytes(std::string_view server, std::string_view endpoint, const JSONWithBytes& body,
                                   json* result, std::string_view userID) {
  return httpclient::PutJSONWithBytes(server, endpoint, body, result, userID);
}

// ---- doasCryptoServerClient ----

doasCryptoServerClient::doasCryptoServerClient(std::string cryptoServerAddress,
                                               std::shared_ptr<httpPutClientI> putClient, std::string doasUserID)
    : cryptoServerAddress_(std::move(cryptoServerAddress)),
      putClient_(std::move(putClient)),
      doasUserID_(std::move(doasUserID)) {}

// Supplies the HTTP sender; the constructor itself accepts any httpPutClientI.
std::shared_ptr<doasCryptoServerClient> newDoasCryptoServerClient(std::string cryptoServerAddress,
                                                                  std::string doasUserID) {
  return std::make_shared<doasCryptoServerClient>(std::move(cryptoServerAddress), std::make_shared<httpPutClient>(),
                                                  std::move(doasUserID));
}

// The caller names the user but no key version: the server picks the key and reports its version.
// That version is returned with the ciphertext, because Unwrap has to be given it later.
Result<collection::WrappedSecret> doasCryptoServerClient::encrypt(std::string_view plaintext, std::string_view encryptFor,
                                                      bool isText) const {
  json answer;
  // The body is a Result that may hold an error; it is passed on unchecked because put looks at it
  // before sending.
  auto body = JSONWithBytes::Make("plaintext", plaintext, {{"encrypt_for", encryptFor}, {"is_text", isText}});
  if (auto st = put("/encrypt", body, &answer); !st) return fail(st.error());
  auto ciphertext = BytesMember(answer, "ciphertext");
  if (!ciphertext) return fail(ciphertext.error());
  // A missing or unreadable version fails the whole call, even though the ciphertext is already
  // there.
  auto version = Decoded([&] { return Member<std::uint64_t>(answer, "encrypt_key_version"); });
  if (!version) return fail(version.error());
  return collection::WrappedSecret{std::move(*ciphertext), *version};
}

// There are two kinds of negative answer: an error when the request failed or its answer could not
// be read, and a plain false when the server answered that the signature does not hold.
Result<bool> doasCryptoServerClient::verify(std::string_view plaintext, std::string_view verifyFrom,
                                            std::uint64_t keyVersion, std::string_view signature,
                                            bool isText) const {
  json answer;
  // Make takes one member as raw bytes, here the plaintext. The signature is binary as well and
  // goes in as base64 text, since a JSON string cannot carry arbitrary bytes.
  auto body = JSONWithBytes::Make("plaintext", plaintext,
                                  {{"verify_from", verifyFrom},
                                   {"key_version", keyVersion},
                                   {"signature", base64::encode(signature)},
                                   {"is_text", isText}});
  if (auto st = put("/verify", body, &answer); !st) return fail(st.error());
  return Decoded([&] { return Member<bool>(answer, "verified"); });
}

Result<std::string> doasCryptoServerClient::decrypt(std::string_view ciphertext, std::string_view decryptFor,
                                                    std::uint64_t decryptKeyVersion, bool isText,
                                                    bool ignoreHeader) const {
  // Started before the body is built, so the logged time covers the encoding as well as the
  // request.
  auto started = std::chrono::steady_clock::now();
  json answer;
  auto body = JSONWithBytes::Make("ciphertext", ciphertext,
                                  {{"decrypt_for", decryptFor},
                                   {"decrypt_key_version", decryptKeyVersion},
                                   {"is_text", isText},
                                   {"ignore_header", ignoreHeader}});
  // The lambda gathers the failed request, the unreadable answer and the success into one Result.
  // The returns inside it leave only the lambda, so the log record below is written in every case.
  Result<std::string> plain = [&]() -> Result<std::string> {
    if (auto st = put("/decrypt", body, &answer); !st) return fail(st.error());
    return BytesMember(answer, "plaintext");
  }();
  // The record is filed under the acting user and holds only the size of the ciphertext;
  // decryptFor, the user whose key is used, is not among its fields.
  auto record = logging::UserField(doasUserID_)
                    .WithField("operation", "doas_decrypt")
                    .WithField("decryptKeyVersion", decryptKeyVersion)
                    .WithField("ciphertextBytes", static_cast<std::uint64_t>(ciphertext.size()))
                    .WithField("isText", isText)
                    .WithField("ignoreHeader", ignoreHeader);
  decryptOutcome(record, plain, started).Trace("");
  return plain;
}

// Serves both signing routes, which differ in nothing but the path. The server picks the key and
// reports its version, and an answer without that version is an error, because Verify needs it
// along with the signature.
Result<collection::KeySignature> doasCryptoServerClient::signAt(std::string_view route, std::string_view plaintext,
                                                  std::string_view signAs, bool isText) const {
  json answer;
  auto body = JSONWithBytes::Make("plaintext", plaintext, {{"sign_as", signAs}, {"is_text", isText}});
  if (auto st = put(route, body, &answer); !st) return fail(st.error());
  auto signature = BytesMember(answer, "signature");
  if (!signature) return fail(signature.error());
  auto version = Decoded([&] { return Member<std::uint64_t>(answer, "key_version"); });
  if (!version) return fail(version.error());
  return collection::KeySignature{std::move(*signature), *version};
}

// Takes the body as a Result so that callers can hand over what Make returned; a body that failed
// ends here with its error and no request is sent.
Status doasCryptoServerClient::put(std::string_view route, const Result<JSONWithBytes>& body, json* answer) const {
  if (!body) return fail(body.error());
  // PathSegment is applied to the user ID alone, since the route brings its own slashes: with
  // "/device/sign" the path is "/post/", the user's segment, then "/device/sign".
  std::string endpoint = "/post/" + PathSegment(doasUserID_) + std::string(route);
  return putClient_->PutWithBytes(cryptoServerAddress_, endpoint, *body, answer, doasUserID_);
}

Result<collection::KeySignature> doasCryptoServerClient::sign(std::string_view plaintext, std::string_view signAs,
                                                bool isText) const {
  return signAt("/sign", plaintext, signAs, isText);
}

// Body and answer are the same as for sign; the route alone makes the server use the device key.
Result<collection::KeySignature> doasCryptoServerClient::deviceKeySign(std::string_view plaintext, std::string_view signAs,
                                                         bool isText) const {
  return signAt("/device/sign", plaintext, signAs, isText);
}

// ---- ExportCryptoServerClient ----

ExportCryptoServerClient::ExportCryptoServerClient(std::string cryptoServerAddress,
                                                   std::shared_ptr<httpPutClientI> putClient, std::string doasUserID,
                                                   collection::ID exportID)
    : cryptoServerAddress_(std::move(cryptoServerAddress)),
      putClient_(std::move(putClient)),
      doasUserID_(std::move(doasUserID)),
      exportID_(exportID) {}

std::shared_ptr<ExportCryptoServerClient> NewExportCryptoServerClient(std::string server, std::string doasUserID,
                                                                      collection::ID exportID) {
  return std::make_shared<ExportCryptoServerClient>(std::move(server), std::make_shared<httpPutClient>(),
                                                    std::move(doasUserID), exportID);
}

// The operation must begin with a slash, as it is appended directly: "/decrypt" gives
// "/get/users/", the user, "/exports/", the export's UUID and then "/decrypt".
std::string ExportCryptoServerClient::endpoint(std::string_view operation) const {
  return "/get/users/" + PathSegment(doasUserID_) + "/exports/" + PathSegment(exportID_.UUID()) +
         std::string(operation);
}

// Works like the decrypt of the other client, but the path names an export and the server expects
// the members for_user_id and for_user_key_version instead of decrypt_for and decrypt_key_version.
Result<std::string> ExportCryptoServerClient::decrypt(std::string_view ciphertext, std::string_view decryptFor,
                                                      std::uint64_t decryptKeyVersion, bool isText,
                                                      bool ignoreHeader) const {
  auto started = std::chrono::steady_clock::now();
  json answer;
  auto body = JSONWithBytes::Make("ciphertext", ciphertext,
                                  {{"for_user_id", decryptFor},
                                   {"for_user_key_version", decryptKeyVersion},
                                   {"is_text", isText},
                                   {"ignore_header", ignoreHeader}});
  Result<std::string> plain = [&]() -> Result<std::string> {
    // This client has no shared put for bodies with bytes, so the outcome of Make is checked here,
    // before it is dereferenced.
    if (!body) return fail(body.error());
    if (auto st = putClient_->PutWithBytes(cryptoServerAddress_, endpoint("/decrypt"), *body, &answer, doasUserID_);
        !st) {
      return fail(st.error());
    }
    return BytesMember(answer, "plaintext");
  }();
  auto record = logging::UserField(doasUserID_)
                    .WithField("event", "crypto_decrypt_done")
                    .WithField("operation", "export_decrypt")
                    .WithField("exportID", exportID_.UUID())
                    .WithField("decryptKeyVersion", decryptKeyVersion)
                    .WithField("ciphertextBytes", static_cast<std::uint64_t>(ciphertext.size()))
                    .WithField("isText", isText)
                    .WithField("ignoreHeader", ignoreHeader);
  // The record is written at trace level for failures too. The error level is left to the key
  // object that made the call.
  decryptOutcome(record, plain, started).Trace(plain ? "crypto decrypt completed" : "crypto decrypt failed");
  return plain;
}

namespace {

// The fields shared by the three message requests. The version is binary and goes as base64, while
// the ids go as UUID text. nlohmann json makes an object of a list of pairs that each begin with a
// string, and ordered_json keeps the members in the order given here.
ordered_json messageBody(const collection::ID& collectionID, std::string_view forUserID, const collection::ID& id,
                         const collection::Version& version) {
  return {{"collection_id", collectionID.UUID()},
          {"for_user_id", forUserID},
          {"id", id.UUID()},
          {"version", base64::encode(version.view())}};
}

}  // namespace

// The body is encoded to text first, so one that cannot be encoded returns its error before a
// request is made. The answer is returned whole, and each caller picks its own members from it.
Result<json> ExportCryptoServerClient::putMessage(std::string_view operation, const ordered_json& body) const {
  auto text = httpclient::EncodeJSON(body);
  if (!text) return fail(text.error());
  json answer;
  if (auto st = putClient_->Put(cryptoServerAddress_, endpoint(operation), *text, &answer, doasUserID_); !st) {
    return fail(st.error());
  }
  return answer;
}

Result<MessageBlockIDs> ExportCryptoServerClient::FetchMessageBlockIDs(const collection::ID& collectionID,
                                                                       std::string_view forUserID,
                                                                       const collection::ID& id,
                                                                       const collection::Version& version) const {
  auto answer = putMessage("/message/blocks", messageBody(collectionID, forUserID, id, version));
  if (!answer) return fail(answer.error());
  // Both members are read inside one Decoded call, so that trouble with either of them gives a
  // single error and no half-filled result.
  auto fields = Decoded([&] {
    return std::pair{Member<std::vector<std::string>>(*answer, "block_ids"), Member<std::string>(*answer, "collection_id")};
  });
  if (!fields) return fail(fields.error());
  // The collection is taken from the answer and not from the argument, so callers should go on
  // with the returned one. Text that is not a valid UUID fails the call, although the block ids
  // were read.
  auto holder = collection::UUIDToID(fields->second);
  if (!holder) return fail(holder.error());
  return MessageBlockIDs{std::move(fields->first), *holder};
}

Result<std::string> ExportCryptoServerClient::FetchMessageWithRawBlocks(
    const collection::ID& collectionID, std::string_view forUserID, const collection::ID& id,
    const collection::Version& version, const std::map<std::string, Block>& rawBlocks) const {
  ordered_json body = messageBody(collectionID, forUserID, id, version);
  // Made an object explicitly: a default ordered_json is null, so with no raw blocks the server
  // would get null instead of an empty object.
  ordered_json blocks = ordered_json::object();
  // Each block is keyed by the map's key and carries its own ID once more beside its data. The map
  // is walked in key order, and ordered_json keeps that order in the body.
  for (const auto& [blockID, block] : rawBlocks) blocks[blockID] = {{"id", block.ID}, {"data", block.Data}};
  body["blocks"] = std::move(blocks);
  auto answer = putMessage("/message/mime", body);
  if (!answer) return fail(answer.error());
  return Decoded([&] { return Member<std::string>(*answer, "message"); });
}

// Nothing is stored on this side: the call sends the same fields as FetchMessageBlockIDs to
// "/message" and returns the "message" text of the answer.
Result<std::string> ExportCryptoServerClient::FetchAndStore(const collection::ID& collectionID,
                                                            std::string_view forUserID, const collection::ID& id,
                                                            const collection::Version& version) const {
  auto answer = putMessage("/message", messageBody(collectionID, forUserID, id, version));
  if (!answer) return fail(answer.error());
  return Decoded([&] { return Member<std::string>(*answer, "message"); });
}

// ---- remote keys ----

Result<std::string> remotePrivateKey::Encode() const { return fail(ErrEncodeRemoteKey); }

// Builds a new object on each call and sends no request. It shares the client with this key, so
// the client lives as long as either of them.
std::shared_ptr<const collection::PublicKeyI> remotePrivateKey::Public() const {
  return std::make_shared<const remotePublicKey>(doasClient_, uid_);
}

// The message is passed with isText false, as raw bytes. The error is logged here and also
// returned, so a caller need not log it again.
Result<collection::KeySignature> remotePrivateKey::Sign(std::string_view message) const {
  auto sig = doasClient_->sign(message, uid_, false);
  if (!sig) keyFailure(logging::Level::Error, "remotePrivateKey.Sign", uid_, sig.error());
  return sig;
}

// The last two arguments are isText false and ignoreHeader true. The version must be the one that
// Wrap returned with the wrapped bytes.
Result<std::string> remotePrivateKey::Unwrap(std::string_view wrapped, std::uint64_t keyVersion) const {
  auto plain = doasClient_->decrypt(wrapped, uid_, keyVersion, false, true);
  if (!plain) keyFailure(logging::Level::Error, "remotePrivateKey.Unwrap", uid_, plain.error());
  return plain;
}

::collection::FSRequest_PublicKey remotePublicKey::FSRequestKey() const { return {}; }
::collection::PublicUserKey remotePublicKey::PublicPermissionKey() const { return {}; }

// The interface leaves room only for a bool, so a failed request counts as a signature that does
// not hold. The warning in the log is the only sign that the server gave no verdict.
bool remotePublicKey::Verify(std::string_view message, std::string_view signature, std::uint64_t keyVersion) const {
  auto verified = doasClient_->verify(message, uid_, keyVersion, signature, false);
  if (!verified) {
    keyFailure(logging::Level::Warning, "remotePublicKey.Verify", uid_, verified.error());
    return false;
  }
  return *verified;
}

// The result carries the key version chosen by the server, which has to be kept with the wrapped
// bytes for a later Unwrap.
Result<collection::WrappedSecret> remotePublicKey::Wrap(std::string_view plaintext) const {
  auto sealed = doasClient_->encrypt(plaintext, uid_, false);
  if (!sealed) keyFailure(logging::Level::Error, "remotePublicKey.Wrap", uid_, sealed.error());
  return sealed;
}

// Returns a copy made under the lock, because a reference could be read while SetDeviceID is
// changing the text on another thread.
std::string remoteDeviceKey::GetDeviceID() const {
  std::lock_guard lock(mu_);
  return deviceID_;
}

void remoteDeviceKey::SetDeviceID(std::string newID) {
  std::lock_guard lock(mu_);
  deviceID_ = std::move(newID);
}

// The request names the user and not the device ID, so SetDeviceID has no influence on what is
// signed. The client's KeySignature is repacked as the Signed type that device keys return.
Result<collection::Signed> remoteDeviceKey::Sign(std::string_view message) const {
  auto sig = doasClient_->deviceKeySign(message, uid_, false);
  if (!sig) {
    keyFailure(logging::Level::Error, "remoteDeviceKey.Sign", uid_, sig.error());
    return fail(sig.error());
  }
  return collection::Signed{std::move(sig->signature), sig->keyVersion};
}

std::shared_ptr<remoteDeviceKey> newRemoteDeviceKey(std::string uid,
                                                    std::shared_ptr<const doasCryptoServerClient> doasClient,
                                                    std::string deviceID) {
  return std::make_shared<remoteDeviceKey>(std::move(uid), std::move(doasClient), std::move(deviceID));
}

// Two users take part: uid_ names whose key unwraps, while the export client's own user and export
// form the path. As in remotePrivateKey, the bytes are sent with isText false and ignoreHeader
// true.
Result<std::string> remoteEdiscoveryDecryptKey::Unwrap(std::string_view wrapped, std::uint64_t keyVersion) const {
  auto plain = exportClient_->decrypt(wrapped, uid_, keyVersion, false, true);
  if (!plain) keyFailure(logging::Level::Error, "remoteEdiscoveryDecryptKey.Unwrap", uid_, plain.error());
  return plain;
}

// ---- CryptoKeySource ----

std::vector<cryptorequest::CryptoUser> CryptoKeySource::GetAvailableUsers() {
  // A failed listing is logged and then returned as an empty list, so a caller cannot tell it from
  // a server without users.
  auto users = cryptorequest::ListLocalUsers(cryptoServerAddress_);
  if (!users) {
    logging::Entry().WithField("error", users.error()).Error("");
    return {};
  }
  return std::move(*users);
}

// The uid is the owner of the key and doasUserID the user in whose name the export is opened. No
// request is sent until the first Unwrap.
std::shared_ptr<const collection::DecryptKeyI> CryptoKeySource::GetDecryptKey(std::string_view uid,
                                                                               std::string_view doasUserID,
                                                                               const collection::ID& exportID) {
  return std::make_shared<const remoteEdiscoveryDecryptKey>(
      NewExportCryptoServerClient(cryptoServerAddress_, std::string(doasUserID), exportID), std::string(uid));
}

// Unlike the other getters of keys, this one asks the server at once, because the device ID comes
// from there. It can therefore fail, and returns a Result.
Result<std::shared_ptr<collection::DeviceKeyI>> CryptoKeySource::GetUserDeviceKey(std::string_view uid) {
  auto info = cryptorequest::FetchUserDeviceInfo(cryptoServerAddress_, uid);
  if (!info) {
    logging::UserField(uid).WithField("error", info.error()).Error("");
    return fail(info.error());
  }
  return std::shared_ptr<collection::DeviceKeyI>(
      newRemoteDeviceKey(std::string(uid), newDoasCryptoServerClient(cryptoServerAddress_, std::string(uid)),
                         info->DeviceID));
}

// The key's owner and the acting user are given separately: with uid "a" and doasUserID "b", the
// path names b while sign_as and decrypt_for name a.
std::shared_ptr<const collection::PrivateKeyI> CryptoKeySource::GetUserKey(std::string_view uid,
                                                                           std::string_view doasUserID) {
  return std::make_shared<const remotePrivateKey>(
      newDoasCryptoServerClient(cryptoServerAddress_, std::string(doasUserID)), std::string(uid));
}

// For a caller that already knows the device ID: no request is made and the ID is not checked
// here. The user acts for itself, so uid is both the owner of the key and the user in the path.
std::shared_ptr<collection::DeviceKeyI> CryptoKeySource::RemoteDeviceKey(std::string_view uid,
                                                                         std::string_view deviceID) {
  return newRemoteDeviceKey(std::string(uid), newDoasCryptoServerClient(cryptoServerAddress_, std::string(uid)),
                            std::string(deviceID));
}

// Every key and client this source hands out talks to this one address; a second server needs a
// source of its own.
std::shared_ptr<CryptoKeySource> NewUserKeysCryptoSource(std::string cryptoServerAddress) {
  return std::make_shared<CryptoKeySource>(std::move(cryptoServerAddress));
}

}  // namespace zx::userkeys
