#include "platform/winrt/async.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/winrt/testing.hpp"

namespace zx::platform::winrt {
namespace {

using testing::Completion;
using testing::When;

// The runtime's own thread, on which actions and operations finish.
class CompletionThread {
 public:
  void Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }

  bool WaitIdle(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [this] { return tasks_.empty() && !running_; });
  }

  std::optional<Completion> NextScripted() {
    std::lock_guard lock(mu_);
    if (script_.empty()) return std::nullopt;
    Completion c = script_.front();
    script_.pop_front();
    return c;
  }

  void SetScript(std::vector<Completion> script) {
    std::lock_guard lock(mu_);
    script_.assign(script.begin(), script.end());
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !tasks_.empty(); });
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      running_ = true;
      lock.unlock();
      task();
      task = nullptr;  // what it held is released before the thread counts as idle
      lock.lock();
      running_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::deque<Completion> script_;
  bool started_ = false;
  bool running_ = false;
};

CompletionThread& Completer() {
  static auto* thread = new CompletionThread;
  return *thread;
}

using InvokeEntry = HRESULT (*)(void* handler, void* async, AsyncStatus status);

class AsyncObject final : public Object {
 public:
  AsyncObject(const AsyncKind& kind, std::function<AsyncOutcome()> work, std::optional<Completion> script)
      : Object(kind.operation ? "Windows.Foundation.IAsyncOperation`1" : "Windows.Foundation.IAsyncAction"),
        kind_(kind),
        work_(std::move(work)),
        script_(script) {
    Implement({kind.async}, {SlotOf(&PutCompleted), SlotOf(&GetCompleted),
                             kind.operation ? SlotOf(&GetOperationResults) : SlotOf(&GetActionResults)});
    Implement({IID_IAsyncInfo}, {SlotOf(&GetId), SlotOf(&GetStatus), SlotOf(&GetErrorCode), SlotOf(&CancelEntry),
                                 SlotOf(&CloseEntry)});
  }

  ~AsyncObject() override {
    Drop(result_);
    Drop(handler_);
  }

  // Begins the work as the script says.
  void Begin() {
    if (script_ && script_->when == When::kBeforeSetCompleted) {
      Run();
      return;
    }
    if (script_ && script_->when == When::kAfterSetCompleted) return;  // started by PutCompleted
    PostRun();
  }

 private:
  void PostRun() {
    AddRef();
    Completer().Post([this] {
      Run();
      Release();
    });
  }

  void Run() {
    AsyncOutcome outcome;
    AsyncStatus status = Completed;
    if (script_ && script_->status != Completed) {
      status = script_->status;
      outcome.error = status == Error ? script_->error : win32::S_OK;
    } else {
      outcome = work_();
      if (outcome.error != win32::S_OK) status = Error;
    }
    Finish(status, outcome);
  }

  void Finish(AsyncStatus status, AsyncOutcome outcome) {
    void* handler = nullptr;
    {
      std::lock_guard lock(mu_);
      if (status_ != Started) {
        if (outcome.result != nullptr) outcome.result->Release();
        return;
      }
      status_ = status;
      error_ = outcome.error;
      if (outcome.result != nullptr) {
        result_ = outcome.result->Query(kind_.result);
        outcome.result->Release();
      }
      handler = std::exchange(handler_, nullptr);
    }
    if (handler != nullptr) Notify(handler, status);
  }

  void Notify(void* handler, AsyncStatus status) {
    void* self = Query(kind_.async);
    auto invoke = reinterpret_cast<InvokeEntry>((*static_cast<Slot**>(handler))[3]);
    invoke(handler, self, status);
    Drop(self);
    Drop(handler);
  }

  static HRESULT PutCompleted(void* iface, void* handler) {
    auto& self = Self<AsyncObject>(iface);
    if (handler == nullptr) return com::E_POINTER;
    // Windows hands the result only to a handler of the result's type.
    void* typed = nullptr;
    HRESULT hr = com::UnknownTable(handler)->QueryInterface(handler, &self.kind_.handler, &typed);
    if (hr != win32::S_OK || typed == nullptr) return com::E_NOINTERFACE;
    AsyncStatus finished = Started;
    bool start_now = false;
    {
      std::lock_guard lock(self.mu_);
      if (self.handler_set_) {
        Drop(typed);
        return com::E_ILLEGAL_DELEGATE_ASSIGNMENT;
      }
      self.handler_set_ = true;
      finished = self.status_;
      if (finished == Started) {
        self.handler_ = typed;
        start_now = self.script_ && self.script_->when == When::kAfterSetCompleted;
      }
    }
    if (finished != Started) {
      self.Notify(typed, finished);  // already done: called inside SetCompleted
    } else if (start_now) {
      self.PostRun();
    }
    return win32::S_OK;
  }

  static HRESULT GetCompleted(void* iface, void** handler) {
    auto& self = Self<AsyncObject>(iface);
    if (handler == nullptr) return com::E_POINTER;
    std::lock_guard lock(self.mu_);
    *handler = Retain(self.handler_);
    return win32::S_OK;
  }

  HRESULT ResultsState() {
    if (status_ == Completed) return win32::S_OK;
    if (status_ == Error) return error_;
    return com::E_ILLEGAL_METHOD_CALL;
  }

  static HRESULT GetActionResults(void* iface) {
    auto& self = Self<AsyncObject>(iface);
    std::lock_guard lock(self.mu_);
    return self.ResultsState();
  }

  static HRESULT GetOperationResults(void* iface, void** result) {
    auto& self = Self<AsyncObject>(iface);
    if (result == nullptr) return com::E_POINTER;
    *result = nullptr;
    std::lock_guard lock(self.mu_);
    HRESULT hr = self.ResultsState();
    if (hr == win32::S_OK) *result = Retain(self.result_);
    return hr;
  }

  static HRESULT GetId(void*, UINT32* id) {
    if (id == nullptr) return com::E_POINTER;
    *id = 1;
    return win32::S_OK;
  }

  static HRESULT GetStatus(void* iface, AsyncStatus* status) {
    auto& self = Self<AsyncObject>(iface);
    if (status == nullptr) return com::E_POINTER;
    std::lock_guard lock(self.mu_);
    *status = self.status_;
    return win32::S_OK;
  }

  static HRESULT GetErrorCode(void* iface, HRESULT* code) {
    auto& self = Self<AsyncObject>(iface);
    if (code == nullptr) return com::E_POINTER;
    std::lock_guard lock(self.mu_);
    *code = self.status_ == Error ? self.error_ : win32::S_OK;
    return win32::S_OK;
  }

  static HRESULT CancelEntry(void* iface) {
    Self<AsyncObject>(iface).Finish(Canceled, {});
    return win32::S_OK;
  }

  static HRESULT CloseEntry(void*) { return win32::S_OK; }

  AsyncKind kind_;
  std::function<AsyncOutcome()> work_;
  std::optional<Completion> script_;
  std::mutex mu_;
  AsyncStatus status_ = Started;
  HRESULT error_ = win32::S_OK;
  void* result_ = nullptr;
  void* handler_ = nullptr;
  bool handler_set_ = false;
};

}  // namespace

HRESULT StartAsync(const AsyncKind& kind, std::function<AsyncOutcome()> work, void** out) {
  auto* op = new AsyncObject(kind, std::move(work), Completer().NextScripted());
  op->Begin();
  return HandOut(op, kind.async, out);
}

namespace testing {

void ScriptCompletions(std::vector<Completion> script) { Completer().SetScript(std::move(script)); }
void ClearCompletionScript() { Completer().SetScript({}); }
bool WaitForCompletions(std::chrono::milliseconds deadline) { return Completer().WaitIdle(deadline); }

}  // namespace testing
}  // namespace zx::platform::winrt
