#include "workspace/control/provider_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorval/records/json.hpp"
#include "quorval/records/json_value.hpp"
#include "workspace/control/answers.hpp"

namespace keshd::workspace::control {
namespace {

namespace rec = quorval::records;

struct Case {
  const char* name;
  const char* text;
  const char* error;  // empty: reads
};

TEST(ProviderAuthRequestReader, FailuresNameThePathBesideTheReadersMessage) {
  const Case cases[] = {
      {"only the key", R"({"api_key":"k"})", ""},
      {"unknown members skipped", R"({"api_key":"k","extra":{"a":[1,{"b":null}]}})", ""},
      {"null optional strings", R"({"api_key":"k","base_url":null,"display_name":null})", ""},
      {"model without name", R"({"api_key":"k","models":[{"model_id":"m"}]})", ""},
      {"positional, three values", R"(["k",null,"Name"])", ""},
      {"positional model", R"({"api_key":"k","models":[["m",null]]})", ""},
      {"no key", R"({"base_url":"u"})", "missing field `api_key` at line 1 column 16"},
      {"key twice", R"({"api_key":"a","api_key":"b"})", "duplicate field `api_key` at line 1 column 24"},
      {"model without id", R"({"api_key":"k","models":[{"model_name":"M"}]})",
       "models[0]: missing field `model_id` at line 1 column 43"},
      {"second model without id", R"({"api_key":"k","models":[{"model_id":"a"},{}]})",
       "models[1]: missing field `model_id` at line 1 column 44"},
      {"null models", R"({"api_key":"k","models":null})",
       "models: invalid type: null, expected a sequence at line 1 column 28"},
      {"model of the wrong kind", R"({"api_key":"k","models":[true]})",
       "models[0]: invalid type: boolean, expected struct ProviderModelConfig at line 1 column 29"},
      {"body of the wrong kind", R"(7)",
       "invalid type: integer, expected struct ProviderAuthRequest at line 1 column 1"},
      {"positional too short", R"(["k",null])",
       "invalid length 2, expected struct ProviderAuthRequest with 4 elements at line 1 column 10"},
      {"positional model too short", R"({"api_key":"k","models":[["m"]]})",
       "models[0]: invalid length 1, expected struct ProviderModelConfig with 2 elements at line 1 column "
       "30"},
      {"not JSON", R"({"api_key":)", "api_key: EOF while parsing a value at line 1 column 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = read_provider_auth_request(c.text);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(request.has_value()) << request.error().to_string_with_path();
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().to_string_with_path(), c.error);
    }
  }
}

TEST(ProviderAuthRequestReader, ReadsEveryMember) {
  auto request =
      read_provider_auth_request(R"({"api_key":" sk ","base_url":"http://h/v1","display_name":"D",)"
                                 R"("models":[{"model_id":"a","model_name":"A"},{"model_id":"b"}]})");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->api_key, " sk ");
  EXPECT_EQ(request->base_url, "http://h/v1");
  EXPECT_EQ(request->display_name, "D");
  ASSERT_EQ(request->models.size(), 2u);
  EXPECT_EQ(request->models[0].model_id, "a");
  EXPECT_EQ(request->models[0].model_name, "A");
  EXPECT_EQ(request->models[1].model_name, std::nullopt);
}

TEST(ProviderAuthRequestReader, MalformedTextIsToldFromAWrongShape) {
  EXPECT_EQ(read_provider_auth_request("{").error().kind, rec::ErrorKind::eof);
  EXPECT_EQ(read_provider_auth_request("{}").error().kind, rec::ErrorKind::data);
}

TEST(ProvidersFileReader, ReadsTheProviderMapAndNothingElse) {
  const Case cases[] = {
      {"empty document", R"({})", ""},
      {"other members only", R"({"$schema":"x","mcp":{"a":1}})", ""},
      {"entry of each shape",
       R"({"provider":{"a":{},"b":{"name":null,"npm":null,"options":{},"models":{}}}})", ""},
      {"positional entry", R"({"provider":{"a":["A",null]}})", ""},
      {"positional file", R"([{"a":{}}])", ""},
      {"empty positional file", R"([])", ""},
      {"entry of the wrong kind", R"({"provider":{"a":5}})",
       "invalid type: integer, expected struct ProviderEntry at line 1 column 18"},
      {"provider of the wrong kind", R"({"provider":[]})",
       "invalid type: sequence, expected a map at line 1 column 12"},
      {"null options", R"({"provider":{"a":{"options":null}}})",
       "invalid type: null, expected a map at line 1 column 32"},
      {"null models", R"({"provider":{"a":{"models":null}}})",
       "invalid type: null, expected a map at line 1 column 31"},
      {"positional entry too short", R"({"provider":{"a":["A"]}})",
       "invalid length 1, expected struct ProviderEntry with 4 elements at line 1 column 22"},
      {"document of the wrong kind", R"("x")",
       "invalid type: string, expected struct ProvidersFile at line 1 column 3"},
      {"provider twice", R"({"provider":{},"provider":{}})",
       "duplicate field `provider` at line 1 column 25"},
      {"entry member twice", R"({"provider":{"a":{"name":"x","name":"y"}}})",
       "duplicate field `name` at line 1 column 35"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = read_providers_text(c.text);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(file.has_value()) << file.error();
    } else {
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error(), c.error);
    }
  }
}

TEST(ProvidersFileReader, ARepeatedIdInTextKeepsTheLaterEntry) {
  auto file = read_providers_text(R"({"provider":{"a":{"name":"first"},"b":{},"a":{"name":"second"}}})");
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->provider.size(), 2u);
  EXPECT_EQ(file->provider.begin()->first, "a");
  EXPECT_EQ(file->provider.find("a")->name, "second");
}

TEST(ProvidersFileReader, AParsedDocumentHasNoPositionAndKeepsItsLastRepeatedMember) {
  // Parsed first (as files are), a repeated member is no error.
  auto parsed = rec::parse_json(R"({"provider":{"a":{"name":"x","name":"y"}}})");
  ASSERT_TRUE(parsed.has_value());
  auto file = read_providers_value(*parsed);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->provider.find("a")->name, "y");

  auto wrong = read_providers_value(rec::JsonValue::parse(R"({"provider":{"a":{"npm":1}}})"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "invalid type: integer, expected a string");
}

TEST(ProviderEntryRecord, UnknownMembersAreDroppedAndEmptyOnesLeftOut) {
  auto file = read_providers_text(
      R"({"provider":{"a":{"models":{"m":{"name":"M","limit":{"context":8}}},"extra":true,)"
      R"("options":{"baseURL":"u","apiKey":"k","timeout":30},"npm":"p","name":"N"}}})");
  ASSERT_TRUE(file.has_value());
  // Written back in declaration order; option and model values as read.
  EXPECT_EQ(rec::to_json(*file->provider.find("a")),
            R"({"name":"N","npm":"p","options":{"baseURL":"u","apiKey":"k","timeout":30},)"
            R"("models":{"m":{"name":"M","limit":{"context":8}}}})");
  EXPECT_EQ(rec::to_json(ProviderEntry{}), "{}");
}

TEST(ProviderInfoRecord, ListsWriteEveryMemberInOrder) {
  std::vector<ProviderInfo> infos = {
      {.id = "a",
       .display_name = "A",
       .authenticated = true,
       .base_url = std::nullopt,
       .models = {"m1", "m2"}},
      {.id = "b", .display_name = "", .authenticated = false, .base_url = "http://h", .models = {}},
  };
  EXPECT_EQ(answer_json(infos),
            R"([{"id":"a","display_name":"A","authenticated":true,"base_url":null,"models":["m1","m2"]},)"
            R"({"id":"b","display_name":"","authenticated":false,"base_url":"http://h","models":[]}])");
  EXPECT_EQ(answer_json(std::vector<ProviderInfo>{}), "[]");
}

}  // namespace
}  // namespace keshd::workspace::control
