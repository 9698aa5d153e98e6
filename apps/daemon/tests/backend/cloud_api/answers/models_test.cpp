// The managed model settings: what reads, the base URL and the offered
// models.

#include "backend/cloud_api/answers/models.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "read_support.hpp"

namespace keshd::backend::cloud_api {
namespace {

using namespace managed_llm_config;
using testing::read_failure;
using testing::read_ok;
using Models = std::vector<std::pair<std::string, std::string>>;

// Absent and null both mean that there are no settings, while an empty object is a present setting
// that is disabled, with no URL and no models. Callers have to keep those two apart.
TEST(CloudModelAnswers, NoLlmIsNone) {
  EXPECT_EQ(read_ok<Resp>("{}").llm, std::nullopt);
  EXPECT_EQ(read_ok<Resp>(R"({"llm":null,"other":1})").llm, std::nullopt);
  EXPECT_EQ(read_ok<Resp>(R"({"llm":{}})").llm,
            (Llm{.enabled = false, .base_url = std::nullopt, .models = {}}));
}

// Null is accepted for llm as a whole but not for enabled or models inside it, which may only be
// left out. One bad model entry refuses the entire answer.
TEST(CloudModelAnswers, RefusedSettings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"llm":{"enabled":null}})", "invalid type: null, expected a boolean at line 1 column 22"},
      {R"({"llm":{"models":null}})", "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"llm":{"models":[{"id":3}]}})",
       "invalid type: integer `3`, expected a string at line 1 column 25"},
      {R"({"llm":{"models":["m1"]}})",
       "invalid type: string \"m1\", expected struct ModelEntry at line 1 column 22"},
      {R"({"llm":true})", "invalid type: boolean `true`, expected struct Llm at line 1 column 11"},
  };
  for (const auto& [body, message] : cases)
    EXPECT_EQ(read_failure<Resp>(body), message) << body;
}

// White space only decides whether there is a URL; the value itself is returned untrimmed, as the
// last row shows. Tabs and Unicode spaces such as U+2003 count as white space too.
TEST(CloudModelAnswers, ABaseUrlNeedsACharacterThatIsNotWhiteSpace) {
  struct Case {
    std::string llm;
    std::optional<std::string> base_url;
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {R"({"baseUrl":null})", std::nullopt},
      {R"({"baseUrl":""})", std::nullopt},
      {R"({"baseUrl":"   "})", std::nullopt},
      {R"({"baseUrl":"\t\u2003\n"})", std::nullopt},
      {R"({"baseUrl":" https://llm.example/v1 "})", " https://llm.example/v1 "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base_url(*read_ok<Resp>(R"({"llm":)" + c.llm + "}").llm), c.base_url) << c.llm;
}

TEST(CloudModelAnswers, EntriesWithoutAnIdAreDroppedAndNamesFallBackToTheId) {
  // Seven entries go in and four come out: those whose id is absent, blank or null are dropped,
  // even if they have a name.
  auto llm =
      read_ok<Resp>(R"({"llm":{"enabled":true,"models":[{"id":"m1"},{"name":"No id"},{"id":"  "},)"
                    R"({"id":"m2","name":""},{"id":"m3","name":"Three"},{"id":" m4 ","name":"\u00a0"},)"
                    R"({"id":null,"name":"x"}]}})")
          .llm;
  ASSERT_TRUE(llm);
  EXPECT_TRUE(llm->enabled);
  // The order is kept. A name that is absent, empty or only a no-break space gives way to the id,
  // and " m4 " keeps its spaces in both places.
  EXPECT_EQ(offered_models(*llm), (Models{{"m1", "m1"}, {"m2", "m2"}, {"m3", "Three"}, {" m4 ", " m4 "}}));
}

}  // namespace
}  // namespace keshd::backend::cloud_api
