// The role and skill request readers (errors with the failing value's path)
// and the exact JSON of the answers.

#include "workspace/roles_skills/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keshd::workspace::roles_skills {
namespace {

// Checks both directions of the role and skill JSON: request bodies read into structs or refused
// with an exact message, and answers compared as whole strings, so key order, escaping and
// left-out keys all count. A request may be an object or an array holding the members in struct
// order, and in both forms an optional member may be absent or null. The write functions only
// render what they are given.
TEST(RoleSkillRecords, RoleRequestReadsItsForms) {
  struct Case {
    const char* name;
    const char* body;
    UpsertRoleRequest expected;
  };
  // A null target and a missing one both read as nullopt, so later code cannot tell them apart.
  const Case cases[] = {
      {"only rawMarkdown", R"({"rawMarkdown":"# R"})", {"# R", std::nullopt}},
      {"null target", R"({"rawMarkdown":"# R","targetFilePath":null})", {"# R", std::nullopt}},
      {"extra key ignored",
       R"({"rawMarkdown":"x","other":{"a":[1]},"targetFilePath":"r/ROLE.md"})",
       {"x", "r/ROLE.md"}},
      {"positional, target left out", R"(["x"])", {"x", std::nullopt}},
      {"positional, both", R"(["x","t.md"])", {"x", "t.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_upsert_role_request(c.body);
    ASSERT_TRUE(read.has_value()) << read.error().to_string_with_path();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(RoleSkillRecords, SkillRequestReadsItsForms) {
  auto only_content = read_upsert_skill_request(R"({"content":"body"})");
  ASSERT_TRUE(only_content.has_value());
  EXPECT_EQ(*only_content, (UpsertSkillRequest{"body", std::nullopt, std::nullopt, std::nullopt}));

  // The keys arrive in a different order from the struct's members, which shows that they are
  // matched by name.
  auto all = read_upsert_skill_request(R"({"filename":"f","dirPath":"d","skillName":"S","content":"c"})");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (UpsertSkillRequest{"c", "S", "d", "f"}));

  // Array elements follow the struct's order: content, skill name, folder, file name. The null
  // skips the skill name, and the file name may be left off the end.
  auto positional = read_upsert_skill_request(R"(["c",null,"d"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(*positional, (UpsertSkillRequest{"c", std::nullopt, "d", std::nullopt}));
}

TEST(RoleSkillRecords, RefusedBodiesNameTheFailingValue) {
  struct Case {
    const char* name;
    bool role;
    const char* body;
    const char* message;  // Error::to_string_with_path()
  };
  // The column is where reading stopped, not where the body ends. A repeated key is refused at
  // column 32, the end of its second appearance, before its value is read; a skill array with five
  // elements is refused at column 21, where the fifth begins. Errors inside a member or element
  // carry its path in front, as "dirPath: " or "[1]: ", while missing and duplicate fields have
  // none.
  const Case cases[] = {
      {"skill without content", false, R"({"skillName":"x"})", "missing field `content` at line 1 column 17"},
      {"rawMarkdown twice", true, R"({"rawMarkdown":"a","rawMarkdown":"b"})",
       "duplicate field `rawMarkdown` at line 1 column 32"},
      {"not an object", true, R"("text")",
       "invalid type: string \"text\", expected struct UpsertRoleRequest at line 1 column 6"},
      {"skill not an object", false, "7",
       "invalid type: integer `7`, expected struct UpsertSkillRequest at line 1 column 1"},
      {"wrong kind of member", false, R"({"content":"c","dirPath":5})",
       "dirPath: invalid type: integer `5`, expected a string at line 1 column 26"},
      {"case matters", true, R"({"RawMarkdown":"a"})", "missing field `rawMarkdown` at line 1 column 19"},
      {"empty positional form", true, "[]",
       "invalid length 0, expected struct UpsertRoleRequest with 2 elements at line 1 column 2"},
      {"positional element of the wrong kind", false, R"(["c",1])",
       "[1]: invalid type: integer `1`, expected a string at line 1 column 6"},
      {"skill positional too long", false, R"(["c",null,null,null,null])",
       "trailing characters at line 1 column 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The role flag chooses the reader; both report errors through the same call, so one table
    // serves both.
    std::string message = c.role ? read_upsert_role_request(c.body).error().to_string_with_path()
                                 : read_upsert_skill_request(c.body).error().to_string_with_path();
    EXPECT_EQ(message, c.message);
  }
}

TEST(RoleSkillRecords, RoleAnswerCarriesAllTenKeys) {
  // A default record still writes each key, with empty strings and an empty list, so a client need
  // not handle missing ones.
  EXPECT_EQ(write_role(RoleRecordDto{}),
            R"({"slug":"","name":"","description":"","body":"","role":"","whenToUse":"","workingStyle":"",)"
            R"("roleSkills":[],"filePath":"","rawMarkdown":""})");
  // The quotes inside the skill's description check that nested strings are escaped as well.
  RoleRecordDto role{"dev",         "Dev", "d", "b", "r", "w", "s", {{"lint", "runs \"lint\""}},
                     "/ws/ROLE.md", "raw"};
  EXPECT_EQ(write_role_list({role}),
            R"([{"slug":"dev","name":"Dev","description":"d","body":"b","role":"r","whenToUse":"w",)"
            R"("workingStyle":"s","roleSkills":[{"name":"lint","description":"runs \"lint\""}],)"
            R"("filePath":"/ws/ROLE.md","rawMarkdown":"raw"}])");
}

TEST(RoleSkillRecords, SkillAnswerLeavesOutAbsentOptionalKeys) {
  // The two nullopt values are the invocation name and the source. Their keys disappear altogether
  // instead of being written as null, while the empty role list and the false flag stay.
  ManagedSkillDto bare{"f", "F", std::nullopt, "c", "d", std::nullopt, "/ws/.agents/skills", {}, false};
  EXPECT_EQ(write_skill(bare),
            R"({"filename":"f","name":"F","content":"c","description":"d","dirPath":"/ws/.agents/skills",)"
            R"("linkedRoles":[],"isRoleSkill":false})");
  // "a" is given twice and expected twice: the writer does not remove repeated roles.
  ManagedSkillDto full{"f", "F", "g/f", "c", "d", "shared", "/x", {"a", "a"}, true};
  EXPECT_EQ(write_skill_list({full}),
            R"([{"filename":"f","name":"F","invocationName":"g/f","content":"c","description":"d",)"
            R"("source":"shared","dirPath":"/x","linkedRoles":["a","a"],"isRoleSkill":true}])");
}

TEST(RoleSkillRecords, StateAnswerKeepsItsKeyOrder) {
  RolesSkillsStateDto state;
  state.role_usage_by_skill["lint"] = {"dev"};
  state.skill_names_by_role["dev"] = {"lint"};
  // The count of one role goes with an empty role list on purpose: the metrics are written as
  // stored, not recounted from the lists.
  state.metrics = {1, 0, 0, 0};
  EXPECT_EQ(
      write_state(state),
      R"({"roles":[],"skills":[],"roleUsageBySkill":{"lint":["dev"]},"skillNamesByRole":{"dev":["lint"]},)"
      R"("metrics":{"rolesCount":1,"skillsCount":0,"linkedSkillsCount":0,"unlinkedSkillsCount":0}})");
}

}  // namespace
}  // namespace keshd::workspace::roles_skills
