/*
 * Checks how skill pack requests are read from JSON text and how answers are written back. The
 * readers give either a filled request or an error that carries a message, the path to the
 * offending key and a position in the text. The expected texts are compared exactly, so a change
 * in wording, key order or column counting fails here.
 */
#include "workspace/managed_skill_writer/json.hpp"

#include <gtest/gtest.h>

namespace keshd::workspace::managed_skill_writer {
namespace {

// An unknown key is skipped together with its nested value, and fields left out equal those of a
// request built with only a slug.
TEST(PackRequestJson, UpdateRequestDefaultsAndUnknownKeys) {
  const auto request = read_update_request(R"({"slug":"demo","extra":{"x":1}})");
  ASSERT_TRUE(request) << request.error().to_string_with_path();
  EXPECT_EQ(*request, (UpdatePackRequest{.slug = "demo"}));

  const auto full = read_update_request(
      R"({"slug":"demo","content":"c","files":[{"path":"a","content":"YQ==","encoding":"base64","x":true}],)"
      R"("expectedDigest":null,"deleteFiles":["b"]})");
  ASSERT_TRUE(full) << full.error().to_string_with_path();
  // The reader keeps the content as the base64 text it was given; "YQ==" is not turned into "a" at
  // this stage.
  EXPECT_EQ(full->files, (std::vector<PackFileInput>{{"a", "YQ==", "base64"}}));
  // An explicit null counts the same as a missing key.
  EXPECT_FALSE(full->expected_digest);
  EXPECT_EQ(full->delete_files, std::vector<std::string>{"b"});
  EXPECT_EQ(read_update_request(R"({"slug":"d","expectedDigest":"sha256:1"})")->expected_digest, "sha256:1");
}

// Columns count from 1 and point at the character where reading stopped. In the repeated key case
// that is column 18, the closing quote of the second `"slug"`; a missing field is only known at
// the closing brace, column 15 in the first case.
TEST(PackRequestJson, UnreadableRequestsNameTheKey) {
  const struct {
    std::string name;
    std::string json;
    std::string error;
  } cases[] = {
      {"missing slug", R"({"content":"c"})", "missing field `slug` at line 1 column 15"},
      {"twice", R"({"slug":"a","slug":"b"})", "duplicate field `slug` at line 1 column 18"},
      {"wrong type", R"({"slug":"a","deleteFiles":"b"})",
       "deleteFiles: invalid type: string \"b\", expected a sequence at line 1 column 29"},
      {"file without content", R"({"slug":"a","files":[{"path":"p"}]})",
       "files[0]: missing field `content` at line 1 column 33"},
      {"not an object", R"("demo")",
       "invalid type: string \"demo\", expected struct UpdatePackRequest at line 1 column 6"},
      {"file not an object", R"({"slug":"a","files":[1]})",
       "files[0]: invalid type: integer `1`, expected struct PackFileInput at line 1 column 22"},
  };
  for (const auto& c : cases) {
    const auto request = read_update_request(c.json);
    ASSERT_FALSE(request) << c.name;
    EXPECT_EQ(request.error().to_string_with_path(), c.error) << c.name;
  }
}

TEST(PackRequestJson, CreateRequestNeedsContent) {
  const auto missing = read_create_request(R"({"slug":"demo"})");
  ASSERT_FALSE(missing);
  // The bare message has no path or position; `to_string_with_path` adds those.
  EXPECT_EQ(missing.error().message, "missing field `content`");
  const auto ok = read_create_request(R"({"slug":"demo","content":"x","other":1})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->files.empty());
  // A known key with a value of the wrong type is an error, even though the key is optional.
  EXPECT_FALSE(read_pack_file_input(R"({"path":"a","content":"b","encoding":7})"));
}

TEST(PackRequestJson, AnswerForms) {
  ManageSkillResponse response{.slug = "demo", .path = "/h/.agents/skills/demo", .digest = "sha256:ab"};
  EXPECT_EQ(to_json(response),
            R"({"slug":"demo","path":"/h/.agents/skills/demo","source":"global-agent","created":false,)"
            R"("runtimeActivation":"next_start","digest":"sha256:ab"})");
  // With no warnings the key is left out altogether, as in the text above; once there are some, it
  // comes last, after the digest.
  response.warnings = {"w"};
  EXPECT_TRUE(to_json(response).ends_with(R"("digest":"sha256:ab","warnings":["w"]})"));
  EXPECT_EQ(to_json(RuntimeActivation::CurrentRuntime), "\"current_runtime\"");
  EXPECT_EQ(to_json(RuntimeActivation::NextStart), "\"next_start\"");
}

}  // namespace
}  // namespace keshd::workspace::managed_skill_writer
