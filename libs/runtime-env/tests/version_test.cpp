/*
 * Checks finding a version number in a tool's output, comparing versions, and turning Windows
 * extended-length paths into plain ones.
 */
#include "quorval/runtime_env/version.hpp"

#include <gtest/gtest.h>

#include "quorval/runtime_env/windows_path.hpp"

namespace quorval::runtime_env {
namespace {

TEST(ParseSemver, ReadsFirstPieceThatIsAVersion) {
  struct Case {
    std::string_view text;
    std::optional<version::Semver> expected;
  };
  // Text is split at whitespace, including U+3000, and a piece must start with a digit or "v".
  // Missing parts count as zero, while a pre-release suffix or a fourth number is dropped.
  const std::vector<Case> cases = {
      {"v18.17.0", version::Semver{18, 17, 0}},
      {"git version 2.39.3 (Apple Git-145)", version::Semver{2, 39, 3}},
      {"10.2", version::Semver{10, 2, 0}},
      {"1..2", std::nullopt},
      {"7", version::Semver{7, 0, 0}},
      {"v22.0.0-rc.1", version::Semver{22, 0, 0}},
      {"npm@10.1.0,", std::nullopt},
      {"(3.4.5)", std::nullopt},
      {"node\u3000v20.1.2\n", version::Semver{20, 1, 2}},
      {"1.2.3.4", version::Semver{1, 2, 3}},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
      {"none here", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(version::parse_semver(c.text), c.expected) << c.text;
}

TEST(VersionGe, ComparesParsedVersions) {
  EXPECT_TRUE(version::version_ge("v20.11.1", "20.0.0"));
  EXPECT_TRUE(version::version_ge("20", "20.0.0"));
  EXPECT_FALSE(version::version_ge("19.9.9", "20.0.0"));
  // False also means that a side could not be parsed, not just that it is older.
  EXPECT_FALSE(version::version_ge("no version", "1.0.0"));
  EXPECT_FALSE(version::version_ge("1.0.0", "none"));
}

TEST(PathForNode, RewritesExtendedLengthForms) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The prefix goes only before UNC, in either case, or a drive followed by a separator or the
  // end. A bare "C:" gains a separator, since alone it means the drive's current folder.
  const std::vector<Case> cases = {
      {"\\\\?\\C:\\work", "C:\\work"},
      {"//?/UNC/host/share", "//host/share"},
      {"\\\\?\\UNC\\host\\share", "\\\\host\\share"},
      {"\\\\?\\unc\\host/share", "//host/share"},  // any "/" picks "/" as separator
      {"\\\\?\\C:", "C:\\"},
      {"//?/d:/x", "d:/x"},
      {"\\\\?\\Volume{1}\\x", "\\\\?\\Volume{1}\\x"},
      {"\\\\?\\C:x", "\\\\?\\C:x"},
      {"/Users/me/work", "/Users/me/work"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(windows_path::path_for_node_str(c.in), c.out) << c.in;
  // A byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(windows_path::path_for_node(std::filesystem::path("/tmp/\xff")), "/tmp/\uFFFD");
}

}  // namespace
}  // namespace quorval::runtime_env
