/*
 * Checks the built-in table of login methods per provider and its JSON form. to_json writes the
 * whole map from provider to methods, while from_json is tried on a single method.
 */
#include "workspace/provider_auth.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorval/records/json.hpp"

namespace keshd::workspace::provider_auth {
namespace {

TEST(ProviderAuthMethods, TheBuiltInTableIsBrowserLoginForThreeProviders) {
  const ProviderAuthMethods methods = builtin_provider_auth_methods();
  const std::vector<ProviderAuthMethod> browser{{ProviderAuthMethodType::OAuth, "Browser login"}};
  EXPECT_EQ(methods, (ProviderAuthMethods{{"openai", browser}, {"anthropic", browser}, {"google", browser}}));
  EXPECT_EQ(methods.count("openrouter"), 0u);  // a custom provider has no key
}

TEST(ProviderAuthMethods, AnswersTheJsonObject) {
  // The whole text is compared, so key order matters: providers come out alphabetically, and
  // "type" precedes "label".
  EXPECT_EQ(to_json(builtin_provider_auth_methods()),
            R"({"anthropic":[{"type":"oauth","label":"Browser login"}],)"
            R"("google":[{"type":"oauth","label":"Browser login"}],)"
            R"("openai":[{"type":"oauth","label":"Browser login"}]})");
}

TEST(ProviderAuthMethods, MethodTypesHaveTheirWireTexts) {
  struct Case {
    ProviderAuthMethodType type;
    const char* json;
  };
  const Case cases[] = {{ProviderAuthMethodType::OAuth, R"({"type":"oauth","label":"x"})"},
                        {ProviderAuthMethodType::Api, R"({"type":"api","label":"x"})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Writing goes through a full map and reading takes the bare method, so one text per type
    // checks both directions. For OAuth the map gives {"p":[{"type":"oauth","label":"x"}]}.
    EXPECT_EQ(to_json(ProviderAuthMethods{{"p", {{c.type, "x"}}}}), std::string(R"({"p":[)") + c.json + "]}");
    auto read = quorval::records::from_json<ProviderAuthMethod>(c.json);
    // Stops here on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->type, c.type);
  }
}

}  // namespace
}  // namespace keshd::workspace::provider_auth
