// The one-line text of a value in configuration listings.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config/edit/inline_value.hpp"

namespace keshd::config::edit {
namespace {

using quorval::records::TomlArray;
using quorval::records::TomlTable;
using quorval::records::TomlValue;

// A bare value is not a TOML document, so it is parsed as the value of a key v and taken out
// again. If the text does not parse, the failure is recorded and a default value returned, so the
// remaining cases still run.
TomlValue parsed(const std::string& value_text) {
  auto table = quorval::records::parse_toml("v = " + value_text);
  EXPECT_TRUE(table.has_value()) << value_text;
  return table ? *table->find("v") : TomlValue();
}

TEST(EditInlineValue, EachKindOfValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", R"("plain")"},
      {R"("say \"hi\"")", R"("say \"hi\"")"},
      {R"("back\\slash")", R"("back\\slash")"},
      {R"("tab\tcr\rlf\nnul\u0000")", R"("tab\tcr\rlf\nnul\0")"},
      {R"("bell\u0007")", R"("bell\u{7}")"},
      {R"("caf\u00e9 \u4e2d")", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},
      {R"("e\u0301")", R"("e\u{301}")"},         // a combining mark
      {R"("zw\u200bsp")", R"("zw\u{200b}sp")"},  // a format character
      {R"("nb\u00a0sp")", R"("nb\u{a0}sp")"},    // a separator other than the space
      {R"("it's")", R"("it's")"},
      {"42", "42"},
      {"-7", "-7"},
      {"2.0", "2"},
      {"1.5", "1.5"},
      {"1e20", "100000000000000000000"},
      {"1e-7", "0.0000001"},
      {"-0.0", "-0"},
      {"nan", "NaN"},
      {"inf", "inf"},
      {"-inf", "-inf"},
      {"true", "true"},
      {"false", "false"},
      {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
      {"1979-05-27T00:32:00.500-07:00", "1979-05-27T00:32:00.5-07:00"},
      {"1979-05-27 07:32:00", "1979-05-27T07:32:00"},
      {"1979-05-27", "1979-05-27"},
      {"07:32:00.000001", "07:32:00.000001"},
      {R"([1, "a", true])", R"([1, "a", true])"},
      {"[]", "[]"},
      {"[[1, 2], [2.5]]", "[[1, 2], [2.5]]"},
      {R"({ b = 2, a = "x\"y" })", R"({ a = "x\"y", b = 2 })"},
      {"{ f = 2.0, list = [1.5], t = { \"my key\" = 1 } }",
       R"({ f = 2.0, list = [1.5], t = { "my key" = 1 } })"},
      {"[{ a = 1 }]", "[{ a = 1 }]"},
  };
  for (const auto& [toml, shown] : cases) {
    EXPECT_EQ(format_inline_value(parsed(toml)), shown) << toml;
  }
}

TEST(EditInlineValue, ValuesBuiltInMemory) {
  EXPECT_EQ(format_inline_value(TomlValue(TomlTable{})), "{}");
  // The largest double is about 1.8e308, which written out without an exponent takes 309 digits,
  // with no sign or decimal point.
  EXPECT_EQ(format_inline_value(TomlValue(std::numeric_limits<double>::max())).size(), 309u);
  // The byte FF can't occur in UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD, and the
  // text around it is kept.
  EXPECT_EQ(format_inline_value(TomlValue(std::string("bad\xFFutf8"))), "\"bad\xEF\xBF\xBDutf8\"");
}

}  // namespace
}  // namespace keshd::config::edit
