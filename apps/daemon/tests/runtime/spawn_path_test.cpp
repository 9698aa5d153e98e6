// The search path of commands launched for agents: the inherited entries
// first, the usual tool folders appended, nothing twice.

#include "runtime/spawn_path.hpp"

#include <gtest/gtest.h>

namespace keshd::runtime::spawn_path {
namespace {

// The order matters, since the expected results are compared as whole strings.
const std::string kHomeFolders =
    "/home/u/.local/bin:/home/u/.npm-global/bin:/home/u/.bun/bin:/home/u/.cargo/bin:/home/u/.opencode/bin";

TEST(EnrichedSpawnPath, KeepsTheInheritedOrderAndAppendsToolFolders) {
  struct Case {
    std::string name;
    std::string inherited;
    std::optional<std::filesystem::path> home;
    std::string expected;
  };
  // Folders already inherited are not appended again: in the first case /usr/local/bin keeps its
  // early place and is missing from the tail. In the last case the home's trailing slash must not
  // produce a double slash, or .cargo/bin would no longer match the inherited entry.
  const std::vector<Case> cases = {
      {"repeats and empty entries dropped", "/usr/bin::/usr/local/bin:/usr/bin", "/home/u",
       "/usr/bin:/usr/local/bin:" + kHomeFolders + ":/opt/homebrew/bin:/opt/homebrew/sbin"},
      {"no home: only the fixed folders", "/usr/bin", std::nullopt,
       "/usr/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin"},
      {"empty inherited path", "", std::nullopt, "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin"},
      {"a home folder already inherited keeps its place", "/home/u/.cargo/bin:/bin", "/home/u/",
       "/home/u/.cargo/bin:/bin:/home/u/.local/bin:/home/u/.npm-global/bin:/home/u/.bun/bin:"
       "/home/u/.opencode/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enriched_spawn_path(c.inherited, c.home), c.expected) << c.name;
  }
}

TEST(McpProbePath, LeadsWithTheGivenDirectoryAndEndsWithTheExtras) {
  // The extras pass through the same filter: the empty one and the repeated /usr/bin vanish, the
  // other two come last.
  EXPECT_EQ(
      mcp_probe_path("/usr/bin", std::nullopt, std::filesystem::path("/opt/node/bin"),
                     {"/extra/one", "", "/usr/bin", "/extra/two"}),
      "/opt/node/bin:/usr/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/extra/one:/extra/two");
  // An empty leading directory adds no entry, so the result does not start with a colon.
  EXPECT_EQ(mcp_probe_path("/usr/local/bin", std::nullopt, std::filesystem::path(), {}),
            "/usr/local/bin:/opt/homebrew/bin:/opt/homebrew/sbin");
  // The leading directory and the inherited entry are the same, and one remains.
  EXPECT_EQ(mcp_probe_path("/b", std::nullopt, std::filesystem::path("/b"), {}),
            "/b:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin");
}

TEST(DedupePath, DropsEmptyEntriesAndLaterRepeats) {
  EXPECT_EQ(dedupe_path({}), "");
  EXPECT_EQ(dedupe_path({"", ""}), "");
  // Entries are compared as text, so "/a/" survives beside "/a".
  EXPECT_EQ(dedupe_path({"/a", "/b", "/a/", "/a", "", "/b"}), "/a:/b:/a/");
}

}  // namespace
}  // namespace keshd::runtime::spawn_path
