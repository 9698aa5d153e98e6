// The five agent skills keshd carries: each is a SKILL.md whose front matter
// names it and says when to use it in exactly the given words, followed by
// a body that teaches the task.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/embedded.hpp"
#include "quorval/types/skill_frontmatter.hpp"

namespace keshd::runtime {
namespace {

using quorval::types::skill_frontmatter::parse_frontmatter;

// What one carried skill must say. The name is also its directory under skills/, so renaming a
// skill means changing the directory and the front matter together.
struct BuiltinSkill {
  std::string name;
  // This is the full description, except for open-computer-use, where it is only the beginning.
  std::string description;
  std::string compatibility;  // empty: no such field
  // Pieces of text that must occur somewhere in the body, in any order. They are commands,
  // patterns and error names that have to be spelled exactly.
  std::vector<std::string> body_mentions;
};

// The list is built on the first call and lives until the program ends, so the reference returned
// stays valid.
const std::vector<BuiltinSkill>& builtin_skills() {
  // Adjacent literals are joined with nothing between them, so each piece carries its own trailing
  // blank. Losing one would run two words together and fail the exact comparison.
  static const std::vector<BuiltinSkill> skills = {
      {"create-role",
       "Create a workspace role that follows the ROLE.md format. Use when the user wants to create a "
       "new "
       "role, refine a role definition, or turn repeated responsibilities into a reusable routed role.",
       "",
       {".quorval/roles/config.json", ".quorval/roles/<role-slug>/ROLE.md",
        ".quorval/roles/skills/<skill-slug>/SKILL.md", "# When to use", "# Working style"}},
      {"app-auth",
       "Use when implementing Quorval platform sign-in, organization-role access, employee pages or "
       "protected "
       "data endpoints in an app, or changing its login permissions.",
       "",
       {"keshd app gate show", "keshd app gate rule set", "keshd app gate rule rm", "--rules-file",
        "X-Quorval-User-Id", "pending acceptance"}},
      {"app-actions",
       "Use when an app page or the app's own backend should ask the app's agent to do something "
       "(quorval.action, "
       "/__quorval/sdk.js, QUORVAL_ACTION_URL server actions), when building a button, form or upload whose "
       "work "
       "happens in the agent's session, or when handling an app action in an app's main session.",
       "",
       {"quorval.action(", "^[a-z][a-z0-9_.-]{0,63}$", "^[A-Za-z0-9_.:-]{1,128}$", "QUORVAL_ACTION_TOKEN",
        "keshd app action ack", "main_session_cannot_deploy", "no_main_session", "daily_cap"}},
      {"deploy-app",
       "Use when working in a Quorval app checkout, changing its build or start declaration, or preparing to "
       "publish an app.",
       "",
       {"keshd app show", "keshd app runtime --language", "linux/x86_64", "keshd app op wait <op>",
        "NNNN_description.sql", "keshd app undeploy", "complete: false"}},
      {"open-computer-use",
       "Control local desktop applications on macOS, Windows, and Linux with the open-computer-use MCP "
       "tools: list "
       "apps, read the accessibility tree, click, type, scroll, drag, and press keys.",
       "open-computer-use MCP server. macOS 14 or later; Windows and Linux use their platform runtimes. "
       "Requires "
       "Accessibility and Screen Recording on macOS.",
       {"list_apps", "get_app_state", "element_index", "set_value", "perform_secondary_action", "AT-SPI"}},
  };
  return skills;
}

// Each skill is looked up among the embedded assets, checked as raw text, then parsed and compared
// field by field.
TEST(CarriedSkillTexts, FrontMatterAndBodyOfEachSkill) {
  for (const auto& skill : builtin_skills()) {
    SCOPED_TRACE(skill.name);
    const auto text = keshd::assets::find("skills/" + skill.name + "/SKILL.md");
    // A failed ASSERT leaves the whole test, so the skills after this one are not checked in that
    // run. It is needed because the text is dereferenced next.
    ASSERT_TRUE(text.has_value());
    // The raw text is checked because the parsed fields would not show that the front matter opens
    // on the very first line with the name as its first field.
    ASSERT_TRUE(text->starts_with("---\nname: " + skill.name + "\n"));
    const auto parsed = parse_frontmatter(*text);
    ASSERT_TRUE(parsed.has_frontmatter);
    EXPECT_EQ(parsed.string("name").value_or(""), skill.name);
    // A missing description becomes an empty string and fails as an ordinary mismatch below.
    const std::string description = parsed.string("description").value_or("");
    // Only this skill has a longer description and a compatibility field, so it is compared by its
    // beginning and by the words it must contain.
    if (skill.name == "open-computer-use") {
      // The given sentence, then trigger words and the note on what never to use.
      EXPECT_TRUE(description.starts_with(skill.description + " ")) << description;
      for (const char* part :
           {"桌面应用", "playwright", "chrome-control", "osascript", "AppleScript", "autoui", "auto_*"}) {
        EXPECT_NE(description.find(part), std::string::npos) << part;
      }
      EXPECT_EQ(parsed.string("compatibility").value_or(""), skill.compatibility);
      // Name, description and compatibility make three; the count catches a field that nobody
      // expected. The other skills have just the first two.
      EXPECT_EQ(parsed.fields.size(), 3u);
    } else {
      EXPECT_EQ(description, skill.description);
      EXPECT_EQ(parsed.fields.size(), 2u);
    }
    for (const auto& mention : skill.body_mentions) {
      // The search is in the body alone, so a word that occurs only in the description does not
      // count.
      EXPECT_NE(parsed.body.find(mention), std::string::npos) << mention;
    }
  }
}

}  // namespace
}  // namespace keshd::runtime
