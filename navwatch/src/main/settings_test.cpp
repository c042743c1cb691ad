#include "navwatch/src/main/settings.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/test_env.hpp"

namespace zx::navwatch::main {
namespace {

using zx::testing::ScopedEnv;

TEST(Settings, HelpWinsAndOnlyStdoutIsAnArgument) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    bool ok, help, to_stdout;
    std::string error;
  } cases[] = {
      {{}, true, false, false, ""},
      {{"--stdout"}, true, false, true, ""},
      {{"--stdout", "--stdout"}, true, false, true, ""},
      {{"--bogus", "-h"}, true, true, false, ""},
      {{"--stdout", "--help"}, true, true, false, ""},
      {{"--STDOUT"}, false, false, false, "unknown argument: --STDOUT"},
      {{"--stdout", "x", "y"}, false, false, false, "unknown argument: x"},
  };
  for (const auto& c : cases) {
    auto got = parse_args(c.args);
    ASSERT_EQ(got.has_value(), c.ok) << c.error;
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    EXPECT_EQ(got->help, c.help);
    EXPECT_EQ(got->to_stdout, c.to_stdout);
  }
}

TEST(Settings, UsageHasItsElevenLines) {
  int lines = 0;
  for (char c : kUsage) lines += c == '\n';
  EXPECT_EQ(lines, 11);
  EXPECT_TRUE(kUsage.starts_with("Usage: navwatch [--stdout]\n\nWatches"));
}

TEST(Settings, ModeAndPortComeFromTheEnvironmentTrimmed) {
  struct Case {
    const char* mode;
    const char* port;
    std::string want;  // "mode:port" or the error
  } cases[] = {
      {nullptr, nullptr, "prod:8765"},
      {" staging \t", nullptr, "staging:8766"},
      {"dev", nullptr, "dev:8767"},
      {"dev", "+9000", "dev:9000"},
      {nullptr, " 9000 ", "prod:9000"},
      {nullptr, "0", "prod:0"},
      {nullptr, "65535", "prod:65535"},
      {"Prod", nullptr, "invalid MODE value 'Prod'; expected one of: prod, staging, dev"},
      {" production ", nullptr, "invalid MODE value 'production'; expected one of: prod, staging, dev"},
      {"\xff", nullptr, "invalid MODE value: non-unicode content; expected one of: prod, staging, dev"},
      {nullptr, "-1", "invalid NAVWATCH_PORT value '-1'; expected an integer port between 0 and 65535"},
      {nullptr, "65536", "invalid NAVWATCH_PORT value '65536'; expected an integer port between 0 and 65535"},
      {nullptr, "", "invalid NAVWATCH_PORT value ''; expected an integer port between 0 and 65535"},
      {nullptr, "8o80", "invalid NAVWATCH_PORT value '8o80'; expected an integer port between 0 and 65535"},
      {nullptr, " 9000x", "invalid NAVWATCH_PORT value '9000x'; expected an integer port between 0 and 65535"},
      {nullptr, "90 00", "invalid NAVWATCH_PORT value '90 00'; expected an integer port between 0 and 65535"},
      {nullptr, "+", "invalid NAVWATCH_PORT value '+'; expected an integer port between 0 and 65535"},
      {nullptr, "\xc3", "invalid NAVWATCH_PORT value: non-unicode content; expected an integer port between 0 and 65535"},
  };
  for (const auto& c : cases) {
    ScopedEnv mode("MODE", c.mode), port("NAVWATCH_PORT", c.port);
    std::string got;
    auto m = read_mode();
    if (!m) {
      got = m.error().message();
    } else if (auto p = read_port_override(*m); !p) {
      got = p.error().message();
    } else {
      got = std::string(mode_name(*m)) + ":" + std::to_string(*p);
    }
    EXPECT_EQ(got, c.want) << (c.mode ? c.mode : "-") << " " << (c.port ? c.port : "-");
  }
}

}  // namespace
}  // namespace zx::navwatch::main
