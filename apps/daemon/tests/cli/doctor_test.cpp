// `keshd doctor` as a user meets it: the real program in a throw-away home.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/doctor.hpp"
#include "fakes/files.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::doctor_tests {
using namespace test_files;
namespace {

namespace fs = std::filesystem;
using quorval::testing::RunResult;

// Checks the report on installed tools, mostly by running the real program and parsing what it
// prints. Tests steer what it finds by pointing PATH at a folder that holds a fake git script or
// nothing at all. The status of a separately installed copy and the rendering of an empty report
// are tested by calling the functions in process. A missing git is a finding inside the report, so
// the command still exits with 0.
RunResult doctor(const quorval::testing::RunOptions& options = {}) {
  return quorval::testing::run({KESHD_BINARY, "doctor"}, options);
}

// Ordered JSON keeps the keys as they were printed, so comparing this list checks their order as
// well as their names.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items())
    keys.push_back(key);
  return keys;
}

class DoctorCommandTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
};

TEST_F(DoctorCommandTest, PrintsOneJsonDocumentAndSucceeds) {
  const RunResult result = doctor();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Asserted before parsing, because the parse below throws on text that is not JSON and would
  // hide the real output.
  ASSERT_TRUE(result.out.ends_with("}\n"));
  EXPECT_FALSE(result.out.ends_with("\n\n"));

  const auto report = nlohmann::ordered_json::parse(result.out);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"keshd", "node", "pi", "git"}));
  EXPECT_EQ(keys_of(report["keshd"]),
            (std::vector<std::string>{"present", "installedVersion", "bundledVersion", "path", "satisfied"}));
  EXPECT_EQ(keys_of(report["node"]), (std::vector<std::string>{"present", "version", "path",
                                                               "requiredVersion", "managed", "satisfied"}));
  // Only the number of fields is fixed here, so adding one to this section means changing this
  // count.
  EXPECT_EQ(report["pi"].size(), 16u);
  EXPECT_EQ(keys_of(report["git"]), (std::vector<std::string>{"present", "version", "path"}));

  // The running program reports itself.
  const auto& keshd = report["keshd"];
  EXPECT_EQ(keshd["present"], true);
  EXPECT_EQ(keshd["satisfied"], true);
  // The version is written out in this file, so these literals must change together with the
  // program's version.
  EXPECT_EQ(keshd["bundledVersion"], "0.4.1-beta.135");
  EXPECT_EQ(keshd["installedVersion"], "0.4.1-beta.135");
  // The expected side has its symbolic links resolved, so the report must give the resolved path
  // even when the build folder is reached through a link.
  EXPECT_EQ(fs::path(keshd["path"].get<std::string>()), fs::canonical(KESHD_BINARY));

  // Two spaces per level.
  EXPECT_TRUE(result.out.starts_with("{\n  \"keshd\": {\n    \"present\": true,\n"));
}

TEST_F(DoctorCommandTest, ReportsGitByTheFirstLineOfItsVersion) {
  const fs::path bin = home_.home() / "fake-bin";
  // The output has blanks around the first line and a second line after it; only the trimmed first
  // line may reach the report. The doubled backslashes leave \n for the shell's printf to expand.
  write_script(bin / "git", "printf '  git version 2.39.5  \\nsecond line\\n'\n");
  const RunResult result = doctor({.env = {{"PATH", bin.string()}}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto git = nlohmann::ordered_json::parse(result.out)["git"];
  EXPECT_EQ(git, nlohmann::ordered_json::parse(
                     R"({"present": true, "version": "git version 2.39.5", "path": null})"));
}

TEST_F(DoctorCommandTest, WithoutGitItIsReportedMissing) {
  const fs::path empty = home_.home() / "empty-bin";
  fs::create_directories(empty);
  const RunResult result = doctor({.env = {{"PATH", empty.string()}}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto git = nlohmann::ordered_json::parse(result.out)["git"];
  EXPECT_EQ(git, nlohmann::ordered_json::parse(R"({"present": false, "version": null, "path": null})"));
}

TEST_F(DoctorCommandTest, AFailingGitIsReportedMissing) {
  const fs::path bin = home_.home() / "fake-bin";
  // The version line is well formed, so only the exit status 3 can make this git count as missing.
  write_script(bin / "git", "echo 'git version 2.39.5'\nexit 3\n");
  const RunResult result = doctor({.env = {{"PATH", bin.string()}}});
  EXPECT_EQ(nlohmann::ordered_json::parse(result.out)["git"]["present"], false);
}

TEST_F(DoctorCommandTest, TheStandaloneInstallIsJudgedByTheVersionItReports) {
  const fs::path managed = home_.keshd_home() / "bin/keshd";
  // Nothing has been written to the managed path yet, so this covers the case of no install before
  // the loop adds one.
  auto status = cli::doctor::standalone_keshd_status(Layout(home_.keshd_home()));
  EXPECT_FALSE(status.present);
  EXPECT_EQ(status.path, std::nullopt);

  struct Case {
    std::string script;
    std::optional<std::string> installed;
    bool satisfied;
  };
  // The bundled version is 0.4.1-beta.135. So 0.4.2 satisfies it, with the leading v kept and
  // "(abc)" dropped, while 0.4.0 is too old. The last script prints a good version but exits with
  // 1, so its output is ignored and no version is recorded.
  for (const Case& c :
       {Case{"echo 'keshd v0.4.2 (abc)'", "v0.4.2", true}, Case{"echo 'keshd 0.4.0'", "0.4.0", false},
        Case{"echo 'no version here'", std::nullopt, false},
        Case{"echo 'keshd 0.4.2'; exit 1", std::nullopt, false}}) {
    write_script(managed, c.script + "\n");
    status = cli::doctor::standalone_keshd_status(Layout(home_.keshd_home()));
    // The file exists in all four cases, so it counts as present even when no version could be
    // read from it.
    EXPECT_TRUE(status.present) << c.script;
    EXPECT_EQ(status.path, managed.string());
    EXPECT_EQ(status.installed_version, c.installed) << c.script;
    EXPECT_EQ(status.satisfied, c.satisfied) << c.script;
    EXPECT_EQ(status.bundled_version, "0.4.1-beta.135");
  }
}

TEST(DoctorReportTest, RendersNullsAndEndsWithOneLineBreak) {
  // Apart from the bundled version the report keeps its defaults: what was not found must be
  // printed as null, not left out.
  cli::doctor::DoctorReport report;
  report.keshd.bundled_version = "0.4.1-beta.135";
  const std::string text = cli::doctor::render(report);
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
  EXPECT_NE(text.find("\"installedVersion\": null"), std::string::npos);
  EXPECT_NE(text.find("\"git\": {\n    \"present\": false,\n    \"version\": null,\n    \"path\": null\n  }"),
            std::string::npos);
}

}  // namespace
}  // namespace keshd::doctor_tests
