/*
 * Signs requests as one user and device, sends them over one WebSocket and hands each answer to
 * the call that asked. Connect registers the verify keys, dials and starts a reader thread; Call
 * leaves an empty slot under a random id, writes the envelope and sleeps until the reader fills
 * that slot or the connection ends. The slots and the closed flag are shared between the callers
 * and the reader under one mutex.
 */
#include "standins/collection_server/test_client.hpp"

#include <openssl/rand.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/net/websocket.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/signing_key.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/server.hpp"

namespace zx::collserver {

using ::collection::FSMessage;

struct TestClient::Impl {
  std::string user, device;
  std::shared_ptr<const collection::SigningKeyV1> userKey, deviceKey;
  std::unique_ptr<net::WsConnection> conn;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // An empty value marks a call still in flight. The reader only fills slots that exist; the call
  // that made a slot erases it.
  std::map<std::string, std::optional<FSMessage>> waiting;

  void read() {
    while (true) {
      auto m = conn->read_message();
      // Taken after the blocking read, so that calls can add their slots while the reader waits
      // for a message.
      std::lock_guard lock(mu);
      if (!m) {
        closed = true;
        cv.notify_all();
        return;
      }
      FSMessage msg;
      if (!msg.ParseFromString(m->data)) continue;
      auto it = waiting.find(msg.request_id());
      if (it != waiting.end()) it->second = std::move(msg);
      // All calls sleep on this one condition variable, so each is woken to check its own slot.
      cv.notify_all();
    }
  }
};

TestClient::TestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestClient::~TestClient() { Close(); }

Result<std::unique_ptr<TestClient>> TestClient::Connect(CollectionServer& server, const std::string& userID,
                                                        const std::string& deviceID) {
  auto impl = std::make_unique<Impl>();
  impl->user = userID;
  impl->device = deviceID;
  auto seed = [](const std::string& s, char salt) { return collection::Sha256hash(s + salt).substr(0, 32); };
  auto uk = collection::SigningKeyV1::seedToV1SigningKey(seed(userID, 'u'));
  // The device key depends on both ids: two devices of one user share the user key but sign with
  // different device keys.
  auto dk = collection::SigningKeyV1::seedToV1SigningKey(seed(userID + "/" + deviceID, 'd'));
  if (!uk || !dk) return fail("test keys");
  impl->userKey = *uk;
  impl->deviceKey = *dk;
  server.Keys().AddUserKey(userID, 1, VerifyKey{1, impl->userKey->Public()->keyBytes()});
  server.Keys().AddDeviceKey(userID, deviceID, 1, VerifyKey{1, impl->deviceKey->Public()->keyBytes()});
  net::WsDialOptions options;
  auto c = net::ws_dial(server.URL() + "/collection_ws", options);
  if (!c) return std::unexpected(c.error().wrap("dial stand-in"));
  impl->conn = std::move(*c);
  // Moving the unique_ptr into the client leaves the Impl at the same address, so the reader's
  // pointer stays valid.
  auto* raw = impl.get();
  impl->reader = std::thread([raw] { raw->read(); });
  return std::unique_ptr<TestClient>(new TestClient(std::move(impl)));
}

Result<FSMessage> TestClient::Call(const ::collection::FSRequest& request) {
  std::string id(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), 16);
  // As the drive client signs in the device form: its api_version, and the request id as the
  // request's own id unless it names something else there.
  ::collection::FSRequest signedRequest = request;
  signedRequest.set_api_version(21);
  if (signedRequest.id().empty()) signedRequest.set_id(id);
  std::string payload = signedRequest.SerializeAsString();
  auto d = impl_->deviceKey->sign(payload);
  if (!d) return std::unexpected(d.error());
  // The user key signs the device signature, not the payload, which it covers only through that
  // signature.
  auto u = impl_->userKey->sign(*d);
  if (!u) return std::unexpected(u.error());
  ::collection::FSEnvelope env;
  env.set_user_id(impl_->user);
  env.set_user_key_version(1);
  env.set_request_id(id);
  env.set_signed_payload(*d + payload);
  env.set_user_signature(*u);
  env.set_device_id(impl_->device);
  env.set_device_key_version(1);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return fail("connection closed");
    // The slot must exist before the write: an answer that finds none is dropped, and the call
    // would then sleep until the connection closes.
    impl_->waiting[id];
  }
  if (auto st = impl_->conn->write_message(net::kWsBinary, env.SerializeAsString()); !st) {
    std::lock_guard lock(impl_->mu);
    impl_->waiting.erase(id);
    return std::unexpected(st.error());
  }
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->closed || impl_->waiting[id].has_value(); });
  auto answer = std::move(impl_->waiting[id]);
  impl_->waiting.erase(id);
  // An answer that arrived before the close is still returned.
  if (!answer) return fail("connection closed");
  return std::move(*answer);
}

const std::string& TestClient::UserID() const { return impl_->user; }
const std::string& TestClient::DeviceID() const { return impl_->device; }

void TestClient::Close() {
  if (!impl_ || !impl_->conn) return;
  (void)impl_->conn->close();
  // The reader works on the Impl, so it has to end before the Impl is freed.
  if (impl_->reader.joinable()) impl_->reader.join();
}

}  // namespace zx::collserver
