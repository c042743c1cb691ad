#pragma once

// For the custom-state tests: a process with two users, a COM thread and the process log
// recorded, and the calls as Explorer makes them.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "provider/cldapi/test_support.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/winrt/hstring.hpp"
#include "provider/winrt/iunknown/iunknown.hpp"
#include "provider/winrt/test_support.hpp"
#include "provider/winrt/windows/foundation/collections/collections.hpp"
#include "provider/winrt_interface/storageapi/com_server.hpp"
#include "provider/winrt_interface/storageapi/com_thread.hpp"
#include "provider/winrt_interface/storageapi/item_properties.hpp"

namespace zx::skyfold::storageapi::custom_states_testing {

using cldapi::testing::RecordingHook;
using platform::win32::S_OK;
namespace rt = winrt;

inline const std::string kRoot1 = "C:\\Users\\u1\\Zembrix-u1";
inline const std::string kRoot2 = "C:\\Users\\u2\\Zembrix-u2";

using CreateInstanceEntry = HRESULT (*)(void*, void*, const IID*, void**);
using ItemPropertiesEntry = HRESULT (*)(void*, HSTRING, void**);

inline void* Slot(void* object, int slot) { return reinterpret_cast<void*>((*static_cast<rt::iunknown::Entry**>(object))[slot]); }
inline void Release(void* object) { platform::com::UnknownTable(object)->Release(object); }

struct Property {
  std::int32_t id;
  std::string value;
  std::string icon;
  friend bool operator==(const Property&, const Property&) = default;
};

// The answer as Explorer reads it: every item of the iterable, each reference released.
inline std::vector<Property> ReadProperties(void* iterable) {
  std::vector<Property> out;
  rt::foundation::collections::IIterable list(iterable);
  auto first = list.First();
  EXPECT_TRUE(first);
  if (!first) return out;
  auto many = first->GetMany(16);
  EXPECT_TRUE(many);
  for (void* item : many.value_or(std::vector<void*>{})) {
    StorageProviderItemProperty p(item);
    out.push_back({p.GetId().value_or(-1), p.GetValue().value_or(""), p.GetIconResource().value_or("")});
    p.Release();
  }
  first->Release();
  return out;
}

// A process with two users, a COM thread, and the process log recorded.
class CustomStates : public rt::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    zx::log::StandardLogger().AddHook(hook_);
    zx::log::StandardLogger().SetLevel(zx::log::Level::Trace);
    auto [c, cancel] = zx::with_cancel(zx::Context());
    cancel_.emplace(cancel);
    ASSERT_TRUE(MainCOM(c, log_.Entry()).WaitFor(std::chrono::seconds(10)));
    user1_ = AddUser("u1", kRoot1, "C:\\Program Files\\Zembrix\\zxicons.dll");
    user2_ = AddUser("u2", kRoot2, "");
  }
  void TearDown() override {
    for (int i = 0; i < 4 && testing::IsRegistered(); ++i) ASSERT_TRUE(UnregisterCOMServer(log_.Entry()));
    EXPECT_FALSE(testing::IsRegistered());
    if (cancel_) (*cancel_)(zx::Error("test over"));
    Cleanup();
    zx::log::StandardLogger().RemoveHook(hook_.get());
    for (const auto& [id, u] : users_.Snapshot()) users_.Delete(id);
    RuntimeTest::TearDown();
  }

  std::shared_ptr<usercontext::UserContext> AddUser(const std::string& id, const std::string& root,
                                                    const std::string& icons) {
    auto u = std::make_shared<usercontext::UserContext>();
    u->UserInfo = std::make_shared<usercontext::UserInfo>();
    u->UserInfo->UserID = id;
    u->UserInfo->SyncRootPath = root;
    u->ZxIconDLLPath = icons;
    u->Trackers = std::make_shared<usercontext::UserTrackers>();
    users_.Store(id, u);
    return u;
  }

  // What Explorer gets from the registered class: a new custom-state provider.
  void* Activate(const CLSID& clsid, const IID& iid, HRESULT* hr) {
    void* factory = platform::com::testing::RegisteredClassObject(clsid);
    if (factory == nullptr) {
      *hr = platform::com::REGDB_E_CLASSNOTREG;
      return nullptr;
    }
    void* object = reinterpret_cast<void*>(0x1);
    *hr = reinterpret_cast<CreateInstanceEntry>(Slot(factory, 3))(factory, nullptr, &iid, &object);
    Release(factory);
    return object;
  }

  std::pair<HRESULT, std::vector<Property>> ItemProperties(void* provider, const std::string& path) {
    auto arg = rt::HStringArg::Make(path);
    void* out = reinterpret_cast<void*>(0x1);
    HRESULT hr = reinterpret_cast<ItemPropertiesEntry>(Slot(provider, 6))(provider, arg->get(), &out);
    if (hr != S_OK) {
      EXPECT_EQ(out, nullptr);
      return {hr, {}};
    }
    auto props = ReadProperties(out);
    Release(out);
    return {hr, props};
  }

  // Makes `call` 64 times, from 8 threads at once, while another thread keeps locking,
  // sharing, unlocking and unsharing the path: how many calls gave a sound answer.
  int SoundCallsWhileTheSetsChange(const std::string& path, const std::function<bool()>& call) {
    std::atomic<bool> stop{false};
    std::thread changer([&] {
      while (!stop.load()) {
        user1_->Trackers->PathToIsLocked->Store(path);
        user1_->Trackers->PathToIsShared->Store(path);
        user1_->Trackers->PathToIsLocked->Delete(path);
        user1_->Trackers->PathToIsShared->Delete(path);
      }
    });
    std::atomic<int> sound{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&] {
        for (int j = 0; j < 8; ++j) {
          if (call()) sound.fetch_add(1);
        }
      });
    for (auto& c : callers) c.join();
    stop = true;
    changer.join();
    return sound.load();
  }

  std::optional<zx::CancelFunc> cancel_;
  cldapi::testing::RecordedLog log_;
  std::shared_ptr<RecordingHook> hook_ = std::make_shared<RecordingHook>();
  // The registration keeps the first map it is given for the life of the process.
  static inline usercontext::UserContextMap users_;
  std::shared_ptr<usercontext::UserContext> user1_, user2_;
};

}  // namespace zx::skyfold::storageapi::custom_states_testing
