// Where roles are looked for: the meta "roles" folders and the folders a
// roles configuration names.

#include "workspace/roles_skills/role_roots.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/roles_skills/role_paths.hpp"

namespace keshd::workspace::roles_skills {
namespace {

namespace fs = std::filesystem;
using quorval::records::JsonValue;
using Paths = std::vector<fs::path>;

// Parses the literals used to check how configuration entries become role folders. The first tests
// call read_json_paths alone, with the workspace and home passed in; the later ones write
// config.json files into a temporary workspace and check the order that role_roots returns: meta
// folders first, then configured ones, without repeats.
JsonValue json(const char* text) {
  return JsonValue::parse(text);
}

TEST(RolePaths, MapsEachKindOfEntry) {
  const fs::path w = "/w/space";
  const fs::path h = "/h/user";
  // Blank and non-string entries are skipped. "~" and "~/" lead to the home, anything else
  // relative is joined to the workspace, and each leading "./" is removed, so "././x" gives
  // /w/space/x.
  EXPECT_EQ(read_json_paths(json(R"({"paths":["  ",7,"/p/abs","~","~/r","./q/sub","././x"]})"), w, h),
            (Paths{"/p/abs", "/h/user", "/h/user/r", "/w/space/q/sub", "/w/space/x"}));
  // Entries are trimmed, and "~x" is an ordinary name, not a home reference. "../up" is joined but
  // neither folded nor refused here, so the result may point out of the workspace.
  EXPECT_EQ(read_json_paths(json(R"({"paths":["/"," ~x ","../up",null,"~/"]})"), w, h),
            (Paths{"/", "/w/space/~x", "/w/space/../up", "/h/user/"}));
  // The home's trailing slashes go before "/rest" is added.
  EXPECT_EQ(read_json_paths(json(R"({"paths":["~/r"]})"), w, "/"), (Paths{"/r"}));
  // Without that stripping, a home of "/h//" would give "/h///r".
  EXPECT_EQ(read_json_paths(json(R"({"paths":["~/r"]})"), w, "/h//"), (Paths{"/h/r"}));
}

TEST(RolePaths, NoListGivesNoFolders) {
  for (const char* text : {R"({"paths":{"a":"/x"}})", R"({"paths":"/x"})", R"({})", R"(["/x"])", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(read_json_paths(json(text), "/w", "/h").empty());
  }
}

TEST(RoleRoots, MetaFoldersThenConfiguredRootsEachOnce) {
  quorval::testing::TempHome home;
  const fs::path ws = home.home() / "ws";
  // The second "./team" repeats an entry and ".quorval/roles" resolves to the meta folder already
  // listed, so both drop out. The team folder is never created: a root is listed whether or not it
  // exists.
  test_files::write_file(ws / ".quorval/roles/config.json",
                         R"({"paths":["~/mine","./team","/abs/roles","./team",".quorval/roles"]})");
  EXPECT_EQ(role_roots(ws, home.home()),
            (Paths{ws / ".quorval/roles", home.home() / "mine", ws / "team", "/abs/roles"}));
  // The call without a home must find the temporary one by itself and give the same list.
  EXPECT_EQ(role_roots(ws), role_roots(ws, home.home()));
}

TEST(RoleRoots, BrandReadsItsOwnThenTheDefaultConfiguration) {
  quorval::testing::TempHome home;
  home.set_env("QUORVAL_BRAND_SHORT_NAME", "acme");
  const fs::path ws = home.home() / "ws";
  test_files::write_file(ws / ".acme/roles/config.json", R"({"paths":["b"]})");
  test_files::write_file(ws / ".quorval/roles/config.json", R"({"paths":["a","b"]})");
  EXPECT_EQ(meta_roles_dirs(ws), (Paths{ws / ".acme/roles", ws / ".quorval/roles"}));
  // The brand's configuration is read first, so b comes before a, and the default file's own "b"
  // is then a repeat.
  EXPECT_EQ(role_roots(ws, home.home()),
            (Paths{ws / ".acme/roles", ws / ".quorval/roles", ws / "b", ws / "a"}));
}

TEST(RoleRoots, UnusableConfigurationAddsNothing) {
  quorval::testing::TempHome home;
  const fs::path ws = home.home() / "ws";
  const Paths meta_only{ws / ".quorval/roles"};
  // The text is cut off after the list, so "a" must not be taken from a file that fails to parse.
  test_files::write_file(ws / ".quorval/roles/config.json", R"({"paths":["a"],)");
  EXPECT_EQ(role_roots(ws, home.home()), meta_only);

  fs::remove(ws / ".quorval/roles/config.json");
  fs::create_directories(ws / ".quorval/roles/config.json");  // a folder where the file belongs
  EXPECT_EQ(role_roots(ws, home.home()), meta_only);

  fs::remove(ws / ".quorval/roles/config.json");
  ASSERT_EQ(::mkfifo((ws / ".quorval/roles/config.json").c_str(), 0600), 0);  // read without blocking
  EXPECT_EQ(role_roots(ws, home.home()), meta_only);

  fs::remove(ws / ".quorval/roles/config.json");
  test_files::write_file(ws / ".quorval/roles/config.json", R"({"paths":["a"]})");
  // This configuration is valid and would add ws/a; only the missing home keeps it out.
  EXPECT_EQ(role_roots(ws, std::nullopt), meta_only);  // no home: no configured roots
}

}  // namespace
}  // namespace keshd::workspace::roles_skills
