/*
 * Carries a record from the call that logs it to its sink. An Entry gathers fields in layers that
 * are not changed once built; Log checks the threshold, flattens the layers into a Record and
 * hands it to Logger::Emit. Emit copies the hooks, sink and formatter under the lock, then runs
 * them without it, so that fields added by a hook reach the later hooks and the output. The set-up
 * methods take the same lock exclusively, while the level and the two switches are atomics.
 */
#include "common/log/logger.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/log/json_formatter.hpp"
#include "common/log/key_value_formatter.hpp"

namespace zx::log {
namespace {

// Indexed by the value of Level, so the order must follow the enum: Warning is 3 and gives
// "warning".
constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

std::shared_ptr<const Formatter> KeyValueForm() {
  static const auto form = std::make_shared<const KeyValueFormatter>();
  return form;
}

std::shared_ptr<const Formatter> JSONForm() {
  static const auto form = std::make_shared<const JSONFormatter>();
  return form;
}

}  // namespace

// at() throws std::out_of_range for a number cast to Level that lies outside 0 to 6.
std::string_view LevelName(Level level) { return kLevelNames.at(static_cast<size_t>(level)); }

std::vector<Level> AllLevels() {
  return {Level::Panic, Level::Fatal, Level::Error, Level::Warning, Level::Info, Level::Debug, Level::Trace};
}

// Null means either no such field or one of another type. The pointer leads into the record's map,
// so it holds only while that field is neither erased nor given a new value.
const std::string* Record::TextField(std::string_view key) const {
  auto it = fields.find(key);
  if (it == fields.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

std::optional<bool> Record::BoolField(std::string_view key) const {
  auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  if (const bool* b = std::get_if<bool>(&it->second)) return *b;
  return std::nullopt;
}

// No sink counts as success, as the output is then discarded. The sink is called directly, so its
// pattern has to be the bare "%v" for the line to come out unchanged, as SetOutput arranges.
zx::Status WriteLine(const Sink& sink, std::string_view line) {
  if (!sink) return {};
  try {
    spdlog::details::log_msg msg(std::string_view("zx"), spdlog::level::info,
                                 spdlog::string_view_t(line.data(), line.size()));
    sink->log(msg);
    return {};
  } catch (const std::exception& e) {
    return zx::fail(fmt::format("write log record: {}", e.what()));
  }
}

// Entry ---------------------------------------------------------------------------------------

// The fields of an entry: the ones added one at a time lie in a chain of single layers over a
// base layer that holds the rest as one map. Every few single layers the chain is folded into a
// new base, so that an entry extended without end keeps a short chain.
struct Entry::Layer {
  Fields base;                         // a base layer's fields
  std::string key;                     // a single layer's field
  Value value;
  std::shared_ptr<const Layer> below;  // under a single layer; none under a base or over no fields
  std::size_t singles = 0;             // single layers from this one down (0: a base)
};

namespace {

// Also the size of the array in Entry::fields(), which relies on With never building a chain with
// more single layers than this.
constexpr std::size_t kSingleLayersBeforeFold = 8;

}  // namespace

Entry::Entry() : logger_(&StandardLogger()) {}
Entry::Entry(Logger& logger) : logger_(&logger) {}

// Collects the single layers from newest to oldest, then applies them in reverse over the base:
// with n=2 above n=1, 1 is written first and 2 replaces it. The raw pointers stay good because
// fields_ owns the chain below it.
Fields Entry::fields() const {
  std::array<const Layer*, kSingleLayersBeforeFold> singles{};
  std::size_t count = 0;
  const Layer* layer = fields_.get();
  while (layer != nullptr && layer->singles > 0) {
    singles[count++] = layer;
    layer = layer->below.get();
  }
  Fields out = layer != nullptr ? layer->base : Fields{};
  while (count > 0) {
    const Layer* single = singles[--count];  // oldest first, so that the newest value stands
    out.insert_or_assign(single->key, single->value);
  }
  return out;
}

// Eight fields added to an empty entry give layers counted 1 to 8; the ninth folds all of them
// into a base counted 0, and the tenth starts again at 1. Nothing below the new layer is changed,
// so other entries can go on sharing it.
Entry Entry::With(std::string key, Value value) const {
  Entry e(*logger_);
  auto layer = std::make_shared<Layer>();
  if (fields_ != nullptr && fields_->singles >= kSingleLayersBeforeFold) {
    layer->base = fields();
    layer->base.insert_or_assign(std::move(key), std::move(value));
  } else {
    layer->key = std::move(key);
    layer->value = std::move(value);
    layer->below = fields_;
    layer->singles = (fields_ != nullptr ? fields_->singles : 0) + 1;
  }
  e.fields_ = std::move(layer);
  return e;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e(*logger_);
  auto layer = std::make_shared<Layer>();
  // Starts from a flat copy, so the result is a base whatever the chain was; a field passed in
  // replaces one of the same name. `this->` is needed because the parameter hides the method.
  layer->base = this->fields();
  for (const auto& [k, v] : fields) layer->base.insert_or_assign(k, v);
  e.fields_ = std::move(layer);
  return e;
}

bool Entry::Enabled(Level level) const { return logger_->Enabled(level); }

void Entry::Log(Level level, std::string_view msg, std::source_location loc) const {
  // Checked first, so a record below the threshold costs neither a copy of the fields nor a time
  // stamp.
  if (!logger_->Enabled(level)) return;
  Record r;
  r.level = level;
  r.time = std::chrono::system_clock::now();
  r.message = std::string(msg);
  r.fields = fields();
  r.location = loc;
  r.logger = logger_;
  logger_->Emit(std::move(r));
}

// Ends the process even when the threshold is Panic and Log drops the record. std::exit runs
// static destructors and atexit handlers, but not the destructors of locals on the stack.
void Entry::Fatal(std::string_view msg, std::source_location loc) const {
  Log(Level::Fatal, msg, loc);
  std::fflush(nullptr);
  std::exit(1);
}

void Entry::Panic(std::string_view msg, std::source_location loc) const {
  Log(Level::Panic, msg, loc);
  // Thrown whether or not the record was written.
  throw PanicError(std::string(msg));
}

// Logger --------------------------------------------------------------------------------------

Logger::Logger()
    : formatter_(KeyValueForm()), out_(std::make_shared<spdlog::sinks::stderr_sink_mt>()), outStream_(StdStream::err) {
  out_->set_pattern("%v");
}
Logger::~Logger() = default;

void Logger::AddHook(std::shared_ptr<HookI> hook) {
  std::unique_lock lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::RemoveHook(const HookI* hook) {
  std::unique_lock lock(mu_);
  // Compares addresses, so a hook added twice is removed twice, and an unknown one changes
  // nothing.
  std::erase_if(hooks_, [&](const auto& h) { return h.get() == hook; });
}

void Logger::ClearHooks() {
  std::unique_lock lock(mu_);
  hooks_.clear();
}

void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  std::unique_lock lock(mu_);
  // Null brings back the key=value form, so formatter_ is never null and Emit can use it
  // unchecked.
  formatter_ = formatter ? std::move(formatter) : KeyValueForm();
}

std::shared_ptr<const Formatter> Logger::GetFormatter() const {
  std::shared_lock lock(mu_);
  return formatter_;
}

zx::Result<std::string> Logger::Format(Record& record) const { return GetFormatter()->Format(record); }

void Logger::SetOutput(Sink out, StdStream stream) {
  // Set before the sink is stored, so that no record reaches it through this logger with spdlog's
  // default prefix of time and level.
  if (out) out->set_pattern("%v");
  std::unique_lock lock(mu_);
  out_ = std::move(out);
  outStream_ = out_ ? stream : StdStream::none;
}

void Logger::SetOutput(Sink out, bool json) {
  // With one argument this picks the StdStream overload, as `json` has no default.
  SetOutput(std::move(out));
  SetFormatter(json ? JSONForm() : KeyValueForm());
}

StdStream Logger::OutputStream() const {
  std::shared_lock lock(mu_);
  return outStream_;
}

void Logger::Emit(Record&& record) {
  std::vector<std::shared_ptr<HookI>> hooks;
  Sink out;
  std::shared_ptr<const Formatter> formatter;
  {
    // Working on copies lets a hook add or remove hooks without waiting on a lock its own thread
    // holds; the shared pointers keep a hook alive if it is removed meanwhile.
    std::shared_lock lock(mu_);
    hooks = hooks_;
    out = out_;
    formatter = formatter_;
  }
  const bool stopAtFailure = stopAtFailingHook_.load();
  for (const auto& hook : hooks) {
    auto levels = hook->Levels();
    if (std::find(levels.begin(), levels.end(), record.level) == levels.end()) continue;
    if (auto st = hook->Fire(record); !st) {
      // Printed straight to standard error, since logging it would send it through the same hook
      // again.
      std::fprintf(stderr, "Failed to fire hook: %s\n", st.error().message().c_str());
      if (stopAtFailure) break;
    }
  }
  if (out) {
    // Formatted after the hooks, or the fields they add would be missing from the line.
    if (auto line = formatter->Format(record)) (void)WriteLine(out, *line);
  }
}

Logger& StandardLogger() {
  static Logger* logger = new Logger();  // outlives every task that may still log at exit
  return *logger;
}

}  // namespace zx::log
