// Which app scheme the introspection tool is given, and which texts may be
// used as one.

#include "workspace/device_mcp/app_scheme.hpp"

#include <gtest/gtest.h>

#include "workspace/device_mcp/device_home.hpp"

namespace keshd::workspace::device_mcp {
namespace {

using testing::DeviceHome;

// Digits, plus, minus and dot are accepted after the first character but not as the first. A
// single letter is enough. The ö fails because its UTF-8 bytes lie outside ASCII.
TEST(IsValidScheme, LowerCaseAsciiLetterThenLettersDigitsPlusMinusDot) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"quorval", true},   {"q", true},         {"quorval-dev", true}, {"a1+b.c-d", true},
      {"", false},         {"Quorval", false},  {"quorvaL", false},    {"1quorval", false},
      {"-quorval", false}, {"quor val", false}, {"quor_val", false},   {"quorval:", false},
      {"quörval", false},  {" quorval", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_valid_scheme(c.text), c.valid) << c.text;
}

// Resolving trims and skips blank values but does not validate: "Upper" is returned although
// is_valid_scheme would refuse it, so a caller has to check the result itself. A configuration
// file that does not load counts as no scheme, not as an error.
TEST(ResolveAppScheme, TheVariableWinsThenDaemonToml) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> config_line;  // the app_scheme line of daemon.toml; none: no file
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt},
      {"the variable, trimmed", " from-env\t", "app_scheme = \"from-file\"", "from-env"},
      {"an invalid variable still wins", "Upper", "app_scheme = \"from-file\"", "Upper"},
      {"a blank variable falls through", "  ", "app_scheme = \" from-file \"", "from-file"},
      {"invalid UTF-8 falls through", std::string("\xff\xfe"), "app_scheme = \"from-file\"", "from-file"},
      {"a blank configured scheme", std::nullopt, "app_scheme = \"  \"", std::nullopt},
      {"no app_scheme in the file", std::nullopt, "", std::nullopt},
      {"a file that does not load", std::nullopt, "app_scheme = ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceHome home;
    home.env().set_env("QUORVAL_APP_SCHEME", c.variable);
    if (c.config_line) {
      // The app_scheme line goes before the tables, because in TOML a key written after [actor] or
      // [mqtt] would belong to that table.
      test_files::write_file(home.layout().daemon_toml(),
                             *c.config_line + "\n[actor]\nname = \"n\"\n[mqtt]\nbroker_url = \"\"\n");
    }
    EXPECT_EQ(resolve_app_scheme(home.layout()), c.expected);
  }
}

}  // namespace
}  // namespace keshd::workspace::device_mcp
