// This machine's facts: platform names and which build tools a search of the
// PATH finds, read afresh on every call.

#include "runtime/host_facts.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/files.hpp"
#include "quorval/binpath/search.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::host_facts {
namespace {

namespace fs = std::filesystem;

// Makes one folder in a temporary home the whole PATH, so the test decides what a search finds
// there. Other folders that are searched belong to the machine, and expectations allow for them
// through elsewhere().
class HostFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.home() / "bin-on-path";
    fs::create_directories(bin_);
    home_.set_env("PATH", bin_.string());
  }

  // Whether the machine's own tool folders (searched besides PATH) hold it.
  static bool elsewhere(std::string_view tool) {
    return quorval::binpath::find_with(tool, {}, quorval::binpath::search_dirs()).has_value();
  }

  quorval::testing::TempHome home_;
  fs::path bin_;
};

TEST_F(HostFactsTest, ToolsOnThePathCountOnlyWhenExecutable) {
  test_files::write_script(bin_ / "pnpm", "exit 0\n");
  test_files::write_script(bin_ / "docker", "exit 0\n");
  // Mode 0644 has no execute bit, so this file must not count as go. The expected value is
  // therefore whatever the machine's other folders say, not simply false.
  quorval::testing::write_text(bin_ / "go", "not executable\n", 0644);
  const HostFacts facts = host_facts();
  EXPECT_EQ(facts.os, "linux");
  EXPECT_TRUE(facts.arch == "x86_64" || facts.arch == "aarch64") << facts.arch;
  EXPECT_EQ(facts.build_shell, "sh -c");
  EXPECT_TRUE(facts.docker);
  EXPECT_TRUE(facts.build_tools.pnpm);
  EXPECT_TRUE(facts.build_tools.docker);
  EXPECT_EQ(facts.build_tools.go, elsewhere("go"));
  EXPECT_EQ(facts.build_tools.java, elsewhere("java"));
}

// The same question is asked before and after a script is written. The answer has to turn from no
// to yes, which a cached result could not do.
TEST_F(HostFactsTest, AreComputedAfresh) {
  const char* tools[] = {"pnpm", "python3", "go", "java"};
  const char* absent = nullptr;
  for (const char* tool : tools) {
    // A tool the machine already has would be available before the script exists, so only one
    // found nowhere else can show the change.
    if (!elsewhere(tool)) absent = tool;
  }
  if (absent == nullptr) GTEST_SKIP() << "every build tool is installed in a folder searched besides PATH";
  EXPECT_FALSE(tool_available(absent));
  test_files::write_script(bin_ / absent, "exit 0\n");
  EXPECT_TRUE(tool_available(absent));
}

TEST_F(HostFactsTest, JsonKeepsItsKeysInOrder) {
  const std::string json = host_facts_json();
  EXPECT_TRUE(json.starts_with(R"({"os":"linux","arch":")")) << json;
  // Each search starts just past the previous match, so the keys must appear in this order.
  // "docker" is listed twice: the first match is the top-level key, the last has to come after
  // "java", inside buildTools.
  std::size_t at = 0;
  for (const char* key : {"\"docker\":", "\"buildShell\":\"sh -c\"", "\"buildTools\":{\"pnpm\":",
                          "\"python3\":", "\"go\":", "\"java\":", "\"docker\":"}) {
    const std::size_t found = json.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << json;
    at = found + 1;
  }
}

}  // namespace
}  // namespace keshd::runtime::host_facts
