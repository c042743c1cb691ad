/*
 * Checks the logging core by writing into string streams and comparing the text that comes out.
 * Most tests use a Logger of their own rather than the process-wide one, so a level, hook or
 * formatter set in one does not reach another. Small hooks and formatters defined here make each
 * step visible: what a hook saw, whether it ran, and which formatter made the line. Entry fields
 * are compared through their JSON form.
 */
#include "common/log/logger.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "common/log/json_formatter.hpp"
#include "common/log/record_values.hpp"

namespace zx::log {
namespace {

struct Capture {
  // Declared before `sink`, which holds a reference to it: members are built in this order and
  // destroyed in reverse.
  std::ostringstream out;
  Sink sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
};

// Adds a field, or fails, and counts the records it saw.
class ProbeHook final : public HookI {
 public:
  explicit ProbeHook(bool fail) : fail_(fail) {}
  std::vector<Level> Levels() const override { return AllLevels(); }
  zx::Status Fire(Record& record) override {
    ++fired;
    // Read before this hook adds its own "mark", so true means that an earlier hook had added it.
    sawMark = record.fields.contains("mark");
    if (fail_) return zx::fail("probe failed");
    record.fields.insert_or_assign("mark", Value(std::string("set")));
    return {};
  }
  int fired = 0;
  bool sawMark = false;

 private:
  bool fail_;
};

class UpperFormatter final : public Formatter {
 public:
  zx::Result<std::string> Format(Record& record) const override {
    std::string s = record.message;
    // The cast to unsigned char is needed because toupper is undefined for a negative char other
    // than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

TEST(LogCore, HooksSeeEarlierHooksFieldsAndAFailureStopsTheLoopOnlyWhenAsked) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop at failing hook" : "go on after failing hook");
    Logger logger;
    Capture cap;
    // `true` selects the overload that also sets the JSON form, which the search for "mark" below
    // relies on.
    logger.SetOutput(cap.sink, true);
    logger.SetStopAtFailingHook(stop);
    auto marker = std::make_shared<ProbeHook>(false);
    auto failing = std::make_shared<ProbeHook>(true);
    auto last = std::make_shared<ProbeHook>(false);
    logger.AddHook(marker);
    // Stands between the other two, so `sawMark` shows that fields travel forward and `last` shows
    // whether the loop went on.
    logger.AddHook(failing);
    logger.AddHook(last);

    ::testing::internal::CaptureStderr();
    Entry(logger).Info("one");
    std::string err = ::testing::internal::GetCapturedStderr();

    // The record itself goes to `cap`, so standard error holds just the one report of the failing
    // hook.
    EXPECT_EQ(err, "Failed to fire hook: probe failed\n");
    EXPECT_TRUE(failing->sawMark);
    EXPECT_EQ(last->fired, stop ? 0 : 1);
    // The output is written whatever the hooks did, with the fields they added.
    EXPECT_NE(cap.out.str().find("\"mark\":\"set\""), std::string::npos) << cap.out.str();
  }
}

TEST(LogCore, OutputTakesTheFormatterThatIsSet) {
  Logger logger;
  Capture cap;
  logger.SetOutput(cap.sink, StdStream::out);
  logger.SetFormatter(std::make_shared<UpperFormatter>());
  Entry(logger).Warn("quiet please");
  // The line end comes from the sink, as the formatter returns none.
  EXPECT_EQ(cap.out.str(), "QUIET PLEASE\n");
  EXPECT_EQ(logger.OutputStream(), StdStream::out);
  // Without a sink the stream named by the caller is ignored, so the logger reports none.
  logger.SetOutput(nullptr, StdStream::out);
  EXPECT_EQ(logger.OutputStream(), StdStream::none);
}

TEST(LogCore, JSONFormOptions) {
  Logger logger;
  Record r;
  r.message = "a <b> & c";
  r.fields.emplace("token", Value(std::string("abc")));
  // The formatter asks this logger whether to report callers; with a null logger it would always
  // write them.
  r.logger = &logger;
  r.location = std::source_location::current();

  JSONFormatter escaping({.functionText = [](const std::source_location&) { return std::string("Fn"); },
                          .escapeHTML = true});
  std::string text = escaping.Format(r).value();
  EXPECT_NE(text.find(R"("msg":"a \u003cb\u003e \u0026 c")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("func":"Fn")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("token":"[redacted]")"), std::string::npos) << text;

  // The record points to the logger rather than holding a copy of the setting, so the same record
  // now renders without its caller.
  logger.SetReportCaller(false);
  text = JSONFormatter().Format(r).value();
  EXPECT_NE(text.find(R"("msg":"a <b> & c")"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"func\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"file\""), std::string::npos) << text;
}

// The fields as JSON, which compares where the values themselves (errors) do not.
nlohmann::json AsJSON(const Fields& fields) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : fields) out[key] = FieldJSON(key, value);
  return out;
}

// Follows one chain of entries: `replaced` puts n=2 in a layer over the n=1 of `base`, and
// `merged` flattens that into a new map with n=3. The older entries must still show 1 and 2.
TEST(LogCore, EntriesBuiltFromOneAnotherKeepTheirOwnFields) {
  Logger logger;
  const Entry base = Entry(logger).WithField("user", "u1").WithField("n", 1);
  const Entry replaced = base.WithField("n", 2);
  const Entry merged = replaced.WithFields({{"n", Value(std::int64_t{3})}, {"extra", Value(true)}});
  EXPECT_EQ(AsJSON(base.fields()), (nlohmann::json{{"user", "u1"}, {"n", 1}}));
  EXPECT_EQ(AsJSON(replaced.fields()), (nlohmann::json{{"user", "u1"}, {"n", 2}}));
  EXPECT_EQ(AsJSON(merged.fields()), (nlohmann::json{{"user", "u1"}, {"n", 3}, {"extra", true}}));

  // An entry extended many times over, with new names and with the same name again.
  Entry grown = base;
  nlohmann::json want = AsJSON(base.fields());
  // The 80 additions fold the chain several times. The names k0 to k14 come round twice, so k0
  // ends as 25 and k14 as 39, while "n" ends as 39; an older value showing through after a fold
  // would break the comparison.
  for (int i = 0; i < 40; ++i) {
    grown = grown.WithField(fmt::format("k{}", i % 25), i).WithField("n", i);
    want[fmt::format("k{}", i % 25)] = i;
    want["n"] = i;
  }
  EXPECT_EQ(AsJSON(grown.fields()), want);
  EXPECT_EQ(AsJSON(base.fields()), (nlohmann::json{{"user", "u1"}, {"n", 1}}));

  Capture capture;
  logger.SetOutput(capture.sink);
  replaced.WithError(zx::Error("boom")).Info("done");
  // Fields come out in the byte order of their names, not in the order they were added, so "error"
  // stands first although it was added last.
  EXPECT_NE(capture.out.str().find(R"(msg="done" error="boom" n="2" user="u1")"), std::string::npos)
      << capture.out.str();
}

}  // namespace
}  // namespace zx::log
