// The ignore rules against real git: every path of a table is asked of
// `git check-ignore` (rules in core.excludesFile, core.ignorecase on) and of
// PackIgnore, and whole folders are indexed by both build_package_index and
// `git ls-files --others`.

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "quorval/skillpack/package_index.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::skillpack::package_index {
namespace {

using quorval::testing::run;
using quorval::testing::RunOptions;
using quorval::testing::TempHome;
using skillpack::testing::write_file;

// The rules PackIgnore applies by itself, written out for git. The pack's own ignore file does not
// contain them, so a change to the built-in rules has to be repeated here.
constexpr std::string_view kDefaults = ".DS_Store\n._*\nThumbs.db\ndesktop.ini\n__MACOSX/\n";

// One set of rules with the paths to ask about. A path may be in both `files` and `dirs`; it then
// exists as a folder.
struct OracleCase {
  std::string name;
  std::string rules;  // content of .quorvalignore
  std::vector<std::string> files;
  std::vector<std::string> dirs;  // folders asked about as folders (created empty)
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const OracleCase& c, std::ostream* os) {
  *os << c.name;
}

// Each name becomes part of a test name, so it must be unique and use only letters, digits and
// underscores.
std::vector<OracleCase> oracle_cases() {
  // The expected verdicts are not written down; git supplies them. In later_rules_win, for
  // instance, "docs/a.md" is brought back by the second rule, "docs/secret.md" is ignored again by
  // the third, and "docs/sub/b.md" stays ignored because a single star does not cross a slash.
  return {
      {"defaults",
       "",
       {".DS_Store", "sub/.ds_store", "sub/.DS_STORE", "._x", "sub/._meta", "Thumbs.db", "x/THUMBS.DB",
        "desktop.ini", "__MACOSX", "__MACOSX_not", "keep/._", "a.DS_Store"},
       {"zip/__MACOSX", "__macosx"}},
      {"basename_and_anchored",
       "*.log\n/root-only.txt\ndocs/*.md\nbuild/\n",
       {"a.log", "sub/b.LOG", "root-only.txt", "sub/root-only.txt", "docs/a.md", "docs/sub/a.md",
        "sub/docs/a.md", "build", "x/build/y", "logfile"},
       {"build", "x/build"}},
      {"negation_outside_ignored_folders",
       "*.log\n!important.log\n!/sub/keep.log\n",
       {"a.log", "important.log", "sub/important.LOG", "sub/keep.log", "sub/other/keep.log"},
       {}},
      {"double_star",
       "**/deep\na/**/b\nlogs/**\n**/x/**/y\nfoo/**/\n",
       {"deep", "x/deep", "x/y/deep/z", "a/b", "a/q/r/b", "ab/b", "logs/one", "logs/d/two", "logs", "x/y",
        "p/x/q/y", "foo/bar/baz"},
       {"foo", "foo/bar", "logs"}},
      {"stars_that_are_not_double",
       "a**b\n*/mid\nx*/y\n",
       {"aXXb", "a/b", "aq/zb", "one/mid", "one/two/mid", "mid", "xa/y", "x/y", "xz/q/y"},
       {}},
      {"classes_and_question_mark",
       "[abc].txt\n[!x]y.dat\n[a-c]z\n[[:digit:]]num\n?.q\n[]]br\n[^m]n.e\nq[[:upper:]]\n",
       {"a.txt", "B.TXT", "d.txt", "xy.dat", "zy.dat", "bz", "Cz", "dz", "5num", "xnum", "a.q", "ab.q", "]br",
        "mn.e", "kn.e", "qa", "qZ", "q1"},
       {}},
      {"escapes_and_spaces",
       "\\#hash\n\\!bang\ntrailing\\ \nspaces   \n# a comment\n\n  \nin side\n",
       {"#hash", "!bang", "trailing ", "trailing", "spaces", "in side", "# a comment"},
       {}},
      {"case_insensitive_rules",
       "*.LOG\nBuild/\nREADME\n",
       {"x.log", "X.Log", "build/a", "BUILD/b", "readme", "docs/ReadMe"},
       {"build", "BUILD"}},
      {"folder_only_rules",
       "cache/\n/out/\n",
       {"cache", "a/cache/file", "out/x", "a/out/x"},
       {"cache", "a/cache", "out", "a/out"}},
      {"later_rules_win",
       "*.md\n!docs/*.md\ndocs/secret.md\n",
       {"a.md", "docs/a.md", "docs/secret.md", "docs/sub/b.md"},
       {}},
      {"dangling_backslash_and_open_bracket_match_nothing",
       "bad\\\n[unclosed\nok\n",
       {"bad", "[unclosed", "unclosed", "ok"},
       {}},
  };
}

// The repository and git's copy of the rules lie beside the pack, so neither shows up when the
// pack is indexed.
struct Tree {
  std::filesystem::path pack;
  std::filesystem::path excludes;  // the same rules for git, outside the pack
  std::filesystem::path git_dir;
};

// Uses EXPECT and not ASSERT for the git call, because ASSERT macros need a function that returns
// void.
Tree make_tree(const TempHome& home, const OracleCase& c) {
  Tree tree{home.home() / "pack", home.home() / "excludes", home.home() / "repo" / ".git"};
  std::filesystem::create_directories(tree.pack);
  // Folders come first so that a name in both lists becomes a folder; the existence check below
  // then skips the file.
  for (const std::string& dir : c.dirs)
    std::filesystem::create_directories(tree.pack / dir);
  for (const std::string& file : c.files) {
    // Also skips a name that an earlier file made into a folder: in double_star, "x/y/deep/z"
    // creates "x/y" before "x/y" itself comes up.
    if (!std::filesystem::exists(tree.pack / file)) write_file(tree.pack / file, "x");
  }
  write_file(tree.pack / ".quorvalignore", c.rules);
  // Our root SKILL.md and ignore file are never ignored; tell git the same.
  write_file(tree.excludes, std::string(kDefaults) + c.rules + "\n!/SKILL.md\n!/.quorvalignore\n");
  const auto init = run({"git", "init", "-q", (home.home() / "repo").string()});
  EXPECT_EQ(init.exit_code, 0) << init.err;
  return tree;
}

// Running inside the pack makes the paths given to git, and those it prints, relative to the pack
// root. The variable keeps the machine's system-wide git configuration out of the result.
RunOptions git_options(const Tree& tree) {
  RunOptions options;
  options.cwd = tree.pack;
  options.env["GIT_CONFIG_NOSYSTEM"] = "1";
  return options;
}

// The repository was set up in another folder, so both the git directory and the work tree have to
// be named on each call.
std::vector<std::string> git_base(const Tree& tree) {
  return {"git",
          "--git-dir=" + tree.git_dir.string(),
          "--work-tree=" + tree.pack.string(),
          "-c",
          "core.ignorecase=true",
          "-c",
          "core.excludesFile=" + tree.excludes.string()};
}

// git's verdict per path: true when the last matching rule is a plain one.
std::map<std::string, bool> git_check_ignore(const Tree& tree, const std::vector<std::string>& paths) {
  // With --no-index the index plays no part in the verdict, and -n makes git report the paths that
  // no rule matches too, so every path asked about gets an entry.
  auto argv = git_base(tree);
  for (const char* arg : {"check-ignore", "--no-index", "-v", "-n", "-z", "--stdin"})
    argv.emplace_back(arg);
  RunOptions options = git_options(tree);
  // Paths are separated by NUL, matching -z, so "trailing " with its final space arrives intact.
  for (const std::string& path : paths)
    options.stdin_text += path + '\0';
  const auto result = run(argv, options);
  // check-ignore exits with 1 when no path is ignored, which is a valid answer here; a fatal error
  // gives another code.
  EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.err;
  // -z -v prints four NUL-terminated fields per path: source, line, pattern, path.
  std::vector<std::string> fields;
  std::string field;
  for (const char ch : result.out) {
    if (ch == '\0') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(ch);
    }
  }
  std::map<std::string, bool> verdicts;
  // The bound skips an incomplete last group, so fields[i + 3] is always in range.
  for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
    const std::string& pattern = fields[i + 2];
    // An empty pattern means that no rule matched. "!important.log" gives false, while the escaped
    // rule "\!bang" starts with a backslash and therefore counts as a plain rule.
    verdicts[fields[i + 3]] = !pattern.empty() && pattern[0] != '!';
  }
  return verdicts;
}

// Lists the untracked files, which is all of them because nothing is ever added to the repository:
// the kept ones, or with `ignored` set the ignored ones.
std::vector<std::string> git_ls_files(const Tree& tree, bool ignored) {
  auto argv = git_base(tree);
  for (const char* arg : {"ls-files", "-z", "--others"})
    argv.emplace_back(arg);
  // ls-files does not apply core.excludesFile unless told to use the standard excludes, so the
  // rules are passed again here.
  argv.push_back("--exclude-from=" + tree.excludes.string());
  if (ignored) argv.emplace_back("--ignored");
  const auto result = run(argv, git_options(tree));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> paths;
  std::string path;
  for (const char ch : result.out) {
    if (ch == '\0') {
      paths.push_back(path);
      path.clear();
    } else {
      path.push_back(ch);
    }
  }
  // The caller compares whole vectors, so order matters; this puts git's paths in plain byte
  // order.
  std::sort(paths.begin(), paths.end());
  return paths;
}

class IgnoreOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(IgnoreOracle, IsIgnoredAgreesWithGitCheckIgnore) {
  TempHome home;
  const OracleCase& c = GetParam();
  const Tree tree = make_tree(home, c);
  std::vector<std::string> paths = c.files;
  // "build" can now be in the list twice; the map from git holds it once, which is why the size
  // check below counts distinct paths.
  paths.insert(paths.end(), c.dirs.begin(), c.dirs.end());
  const auto git = git_check_ignore(tree, paths);
  // Checks that git answered for each path, since git.at() in the loop would throw for a missing
  // one.
  ASSERT_EQ(git.size(), std::set<std::string>(paths.begin(), paths.end()).size());

  const PackIgnore ignore = PackIgnore::load(tree.pack);
  for (const std::string& path : paths) {
    // Asked of the disk and not of the table, because a name listed under `files` may exist as a
    // folder, and folder-only rules such as "build/" depend on that.
    const bool is_dir = std::filesystem::is_directory(tree.pack / path);
    EXPECT_EQ(ignore.is_ignored(path, is_dir), git.at(path))
        << "path " << path << (is_dir ? " (folder)" : "");
  }
}

TEST_P(IgnoreOracle, PackageIndexAgreesWithGitLsFiles) {
  TempHome home;
  const Tree tree = make_tree(home, GetParam());
  // Written after the tree so that it exists in every case. Git's rules end with "!/SKILL.md", so
  // it belongs to the kept files even where "*.md" is a rule.
  write_file(tree.pack / "SKILL.md", "# skill");
  const auto index = build_package_index(tree.pack);
  ASSERT_TRUE(index.has_value()) << index.error().message;
  // Both lists are compared, so a file that the index left out of both would be noticed as well.
  EXPECT_EQ(index->files, git_ls_files(tree, false));
  EXPECT_EQ(index->ignored, git_ls_files(tree, true));
}

INSTANTIATE_TEST_SUITE_P(Rules, IgnoreOracle, ::testing::ValuesIn(oracle_cases()),
                         [](const auto& info) { return info.param.name; });

// Where our lookup differs from git's on purpose: the path's own rule is
// asked first, so a "!" rule for a file speaks even inside an ignored
// folder. The walk never descends into ignored folders, so indexing still
// agrees with git (checked above); this is what `inspect` sees.
TEST(PackIgnore, OwnRuleOfAPathDecidesBeforeItsFolders) {
  TempHome home;
  // "build/keep.txt" matches the second rule itself and is kept. "build/other.txt" matches no rule
  // of its own and takes the verdict of its folder.
  write_file(home.home() / "pack/.quorvalignore", "build/\n!build/keep.txt\n");
  const PackIgnore ignore = PackIgnore::load(home.home() / "pack");
  EXPECT_TRUE(ignore.is_ignored("build/other.txt", false));
  EXPECT_FALSE(ignore.is_ignored("build/keep.txt", false));
  EXPECT_TRUE(ignore.is_ignored("build", true));
}

// The exemption holds for the exact names at the root only: the same name in a subfolder, or in
// other letter case, still falls under "*".
TEST(PackIgnore, RootSkillFileAndIgnoreFileAreNeverIgnored) {
  TempHome home;
  write_file(home.home() / "pack/.quorvalignore", "*\nSKILL.md\n.quorvalignore\n");
  const PackIgnore ignore = PackIgnore::load(home.home() / "pack");
  EXPECT_FALSE(ignore.is_ignored("SKILL.md", false));
  EXPECT_FALSE(ignore.is_ignored(".quorvalignore", false));
  EXPECT_TRUE(ignore.is_ignored("sub/SKILL.md", false));
  EXPECT_TRUE(ignore.is_ignored("skill.md", false));
}

TEST(PackIgnore, IgnoreFileThroughALinkCountsAndAFolderOfThatNameDoesNot) {
  TempHome home;
  const auto pack = home.home() / "pack";
  write_file(home.home() / "rules", "*.tmp\n");
  skillpack::testing::make_symlink(home.home() / "rules", pack / ".quorvalignore");
  EXPECT_TRUE(PackIgnore::load(pack).is_ignored("a.tmp", false));

  const auto other = home.home() / "other";
  // A folder cannot be read as a rule file, so "*.tmp" has no rule here while the built-in ones
  // still apply.
  std::filesystem::create_directories(other / ".quorvalignore");
  EXPECT_FALSE(PackIgnore::load(other).is_ignored("a.tmp", false));
  EXPECT_TRUE(PackIgnore::load(other).is_ignored(".DS_Store", false));
}

TEST(PackIgnore, CrlfIgnoreFileAndMissingRootUseTheRulesThatRemain) {
  TempHome home;
  // The byte order mark and the carriage returns must not become part of a pattern; if they did,
  // neither "*.tmp" nor "!keep.tmp" would match its file.
  write_file(home.home() / "pack/.quorvalignore", "\xEF\xBB\xBF*.tmp\r\n!keep.tmp\r\n");
  const PackIgnore ignore = PackIgnore::load(home.home() / "pack");
  EXPECT_TRUE(ignore.is_ignored("a.tmp", false));
  EXPECT_FALSE(ignore.is_ignored("keep.tmp", false));

  // Loading from a folder that does not exist is no error; it leaves just the built-in rules.
  const PackIgnore defaults_only = PackIgnore::load(home.home() / "missing");
  EXPECT_TRUE(defaults_only.is_ignored("Thumbs.db", false));
  EXPECT_FALSE(defaults_only.is_ignored("a.tmp", false));
}

}  // namespace
}  // namespace quorval::skillpack::package_index
