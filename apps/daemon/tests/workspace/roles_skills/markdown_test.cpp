// Reading ROLE.md and SKILL.md texts, and the text written for a new skill.

#include <gtest/gtest.h>

#include <string>

#include "workspace/managed_skill_writer/inherent_skill.hpp"
#include "workspace/roles_skills/role_markdown.hpp"
#include "workspace/roles_skills/skill_markdown.hpp"

namespace keshd::workspace::roles_skills {
namespace {

// Checks the parsers that turn role and skill texts into records, and the helpers that build a new
// skill's text and folder name, all on strings without touching a file. A role text is split into
// front matter, body and level-two sections, with the slug as the fallback name; a skill takes its
// name from front matter, then a heading, then the folder. This sample feeds both the
// field-by-field test and the line-ending test, and mixes valid lines with ones the parser must
// skip, so a change here moves the expectations of the first.
const char* const kRole =
    "---\n"
    "name: Reviewer\n"
    "description: \"Checks changes\"\n"
    "ignored line\n"
    "name: Code Reviewer\n"
    "---\n"
    "\n\n"
    "# Intro\n"
    "## ROLE\n"
    "Reviews code.\n"
    "### Detail\n"
    "Still the role.\n"
    "## Role\n"
    "After a repeat.\n"
    "  ## Indented stays\n"
    "## When to use\n"
    "  On pull requests.  \n"
    "## Available role skills\n"
    "- `lint`: runs the linter\n"
    "-- review : reads diffs: carefully\n"
    "* star: ignored\n"
    "- no colon here\n"
    "- ``: empty name\n"
    "-nospace:x\n";

TEST(RoleMarkdown, ReadsFrontMatterSectionsAndSkills) {
  RoleRecordDto role = parse_role_markdown(kRole, "reviewer", "/ws/.quorval/roles/reviewer/ROLE.md");
  EXPECT_EQ(role.slug, "reviewer");
  EXPECT_EQ(role.name, "Code Reviewer");              // the last line of a key wins
  EXPECT_EQ(role.description, "\"Checks changes\"");  // quotes kept
  EXPECT_TRUE(role.body.starts_with("# Intro\n"));
  // The heading match ignores case, so "## ROLE" opens the section. A second "## Role" while it is
  // still open neither ends it nor appears in the text, "### Detail" and the indented "##" are
  // ordinary lines, and "## When to use" ends it.
  EXPECT_EQ(role.role, "Reviews code.\n### Detail\nStill the role.\nAfter a repeat.\n  ## Indented stays");
  EXPECT_EQ(role.when_to_use, "On pull requests.");
  EXPECT_EQ(role.working_style, "");
  // Leading hyphens, one or more, mark an entry, and no space is needed after them. The split is
  // at the first colon, so "reads diffs: carefully" keeps its own. Backticks are stripped from the
  // name, and an entry with no colon or an empty name is dropped.
  EXPECT_EQ(role.role_skills,
            (std::vector<RoleSkillLinkDto>{
                {"lint", "runs the linter"}, {"review", "reads diffs: carefully"}, {"nospace", "x"}}));
  EXPECT_EQ(role.file_path, "/ws/.quorval/roles/reviewer/ROLE.md");
  // The raw text is kept whole except for the final newline.
  EXPECT_EQ(role.raw_markdown, std::string(kRole).substr(0, std::string(kRole).size() - 1));
}

TEST(RoleMarkdown, WindowsLineEndingsReadTheSame) {
  std::string crlf;
  for (char c : std::string(kRole)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The comparison covers the whole record, raw_markdown included, so line endings have to be
  // converted before any text is stored, not just while splitting lines.
  EXPECT_EQ(parse_role_markdown(crlf, "reviewer", "p"), parse_role_markdown(kRole, "reviewer", "p"));
}

TEST(RoleMarkdown, FrontMatterEdges) {
  struct Case {
    const char* name;
    const char* text;
    const char* role_name;
    const char* body;
  };
  // "slug" as the expected name means no front matter was accepted; the text then stays in the
  // body untouched, fences included. The closing fence needs only to start a line, which is why
  // "---tail" ends the block and leaves "tail" in the body.
  const Case cases[] = {
      {"none", "# Title\n", "slug", "# Title\n"},
      {"unclosed", "---\nname: X\nbody", "slug", "---\nname: X\nbody"},
      // The search for the closing fence starts after "---\n", so a second
      // "---" line right after it does not close an empty block.
      {"no empty block", "---\n---\nname: X\n---\nrest", "X", "rest"},
      {"closing line keeps its tail", "---\nname: X\n---tail\nmore", "X", "tail\nmore"},
      {"no newline after the opening", "---name: X\n---\nb", "slug", "---name: X\n---\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoleRecordDto role = parse_role_markdown(c.text, "slug", "p");
    EXPECT_EQ(role.name, c.role_name);
    EXPECT_EQ(role.body, c.body);
  }
}

TEST(RoleMarkdown, SectionsOpenIgnoringCaseAndCloseAtTheNextLevelTwoHeading) {
  // A section heading needs a space after "##", so "##not a heading" is plain text and does not
  // end the section.
  EXPECT_EQ(get_section("## when TO use\nA\n##not a heading\n## Next\nB", "When to use"),
            "A\n##not a heading");
  EXPECT_EQ(get_section("text\n## Other\nx", "Role"), "");
  // Blank lines and spaces are trimmed at both ends of the section as a whole.
  EXPECT_EQ(get_section("## Role\n\n  body  \n\n", "Role"), "body");
  // A heading after the section closed does not open it again.
  EXPECT_EQ(get_section("## Role\na\n## X\nb\n## Role\nc", "Role"), "a");
}

TEST(SkillMarkdown, NameAndDescriptionRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* skill_name;
    const char* description;
  };
  // Any line starting with "#" can supply the name, with or without a space after it, unlike the
  // section headings above. A blank or list-valued name in front matter counts as absent, and an
  // indented "#" is not a heading.
  const Case cases[] = {
      {"front matter", "---\nname:  Lint \ndescription: Runs it\n---\n# H\n", "Lint", "Runs it"},
      {"name but no description", "---\nname: Lint\n---\nbody", "Lint", "Lint"},
      {"blank name falls to heading", "---\nname:   \n---\n## Heading  \n", "Heading", "Heading"},
      {"list name falls to heading", "---\nname:\n  - a\n---\n#Top\n", "Top", "Top"},
      {"empty heading skipped", "###\n# Real\n", "Real", "Real"},
      {"nothing", "plain text\n  # indented\n", "folder", "folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_skill_name(c.text, "folder"), c.skill_name);
    // The extracted name is passed in as the fallback, so a skill without a description repeats
    // its name there.
    EXPECT_EQ(extract_skill_description(c.text, extract_skill_name(c.text, "folder")), c.description);
  }
}

TEST(SkillMarkdown, NewSkillTextGetsFrontMatterAndHeading) {
  // The summary joins lines with spaces and stops before "fourth". The space after "second" is
  // part of the expected text, so trimming the summary would break this comparison.
  EXPECT_EQ(ensure_frontmatter("\n  first line\nsecond\n\nfourth\n", "my-skill", "My Skill"),
            "---\n"
            "name: my-skill\n"
            "description: first line second \n"
            "---\n"
            "\n"
            "# My Skill\n"
            "\n"
            "first line\nsecond\n\nfourth\n");
  // Existing front matter is kept as it is, trimmed, with one final newline.
  EXPECT_EQ(ensure_frontmatter("  ---\nname: x\n---\nbody\n\n\n", "n", "t"), "---\nname: x\n---\nbody\n");
}

TEST(SkillMarkdown, SummaryIsCutToTwoHundredCharacters) {
  std::string long_line;
  for (int i = 0; i < 250; ++i)
    long_line += "\xC3\xA9";  // "é": two bytes, one character
  // The input is 250 characters in 500 bytes. A cut at 200 bytes would keep only 100 characters,
  // and a cut at an odd byte would split one.
  const std::string text = ensure_frontmatter(long_line, "n", "t");
  std::string expected_summary;
  for (int i = 0; i < 200; ++i)
    expected_summary += "\xC3\xA9";
  // The newline after the 200th character pins the end; without it a longer summary would match
  // too.
  EXPECT_NE(text.find("description: " + expected_summary + "\n"), std::string::npos);
}

TEST(SkillMarkdown, FolderSlugKeepsAsciiLettersDigitsAndHyphens) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // The order is lower-casing, joining words with hyphens, then dropping everything but ASCII
  // letters, digits and hyphens. "x é y" becomes "x-é-y" and then "x--y". Filtering before
  // lower-casing would lose U+0130 and the Kelvin sign and give "stanbul" and "elvin".
  const Case cases[] = {
      {"  My Great\tSkill  ", "my-great-skill"},
      {"Déjà Vu 2", "dj-vu-2"},
      {"\xC3\xA9\xC3\xA8", ""},         // only accented letters: nothing left
      {"\xC4\xB0stanbul", "istanbul"},  // U+0130 lower-cases to "i" and a combining dot
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // the Kelvin sign lower-cases to "k"
      {"a_b.c", "abc"},
      {"x \xC3\xA9 y", "x--y"},  // words joined before the filter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skill_folder_slug(c.name), c.expected);
  }
}

TEST(InherentSkill, ExactlyTheFiveBuiltInNames) {
  for (const char* name : {"create-role", "deploy-app", "app-auth", "app-actions", "open-computer-use"})
    EXPECT_TRUE(managed_skill_writer::is_inherent_skill(name)) << name;
  // The match is exact: other case, a trailing space or a mere prefix of a built-in name does not
  // count.
  for (const char* name : {"Deploy-App", "deploy-app ", "", "app"})
    EXPECT_FALSE(managed_skill_writer::is_inherent_skill(name)) << name;
}

}  // namespace
}  // namespace keshd::workspace::roles_skills
