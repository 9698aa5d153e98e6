/*
 * Checks the TOML file that ties a cloud session, a workspace and an agent type to an agent's own
 * session id, and that also keeps permission modes. Some tests build a store in memory, save it
 * and compare the file byte for byte; others write a text, load it and ask the store. Loading has
 * two ways: the current format is read strictly, while a file with [[sessions]] tables is
 * converted, which keeps only its usable sessions. Both reach the tests through the fixture's
 * helpers, which write to the same path each time.
 */
#include "config/session_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config::session_store {
namespace {

namespace fs = std::filesystem;
using test_files::listing;
using test_files::mode_of;
using test_files::read_file;
using test_files::set_mode;
using test_files::write_file;

// load_text is for texts that must load and load_error for texts that must not; both replace
// whatever the test had at path_ before.
class SessionStoreTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome temp_;
  // Only the name is set here, not the directory: write_file and save both create the parents that
  // are missing.
  fs::path path_ = temp_.keshd_home() / "teams/t1/state/runtimes.toml";

  SessionStore load_text(const std::string& text) {
    write_file(path_, text);
    auto store = SessionStore::load(path_);
    EXPECT_TRUE(store) << (store ? "" : store.error().message());
    // A failure is already recorded above. The helper returns a value, so it cannot use ASSERT and
    // hands back an empty store instead.
    return store ? *store : SessionStore{};
  }
  std::string load_error(const std::string& text) {
    write_file(path_, text);
    auto store = SessionStore::load(path_);
    EXPECT_FALSE(store);
    // An unexpected success gives the empty text, so the caller's comparison fails as well.
    return store ? "" : store.error().message();
  }
};

TEST_F(SessionStoreTest, DefaultPathIsInTheActiveTeamsState) {
  // The team comes from active_team in daemon.toml, here "t9", and not from the t1 of the
  // fixture's path.
  write_file(temp_.keshd_home() / "daemon.toml", "active_team = \"t9\"\n");
  EXPECT_EQ(SessionStore::default_path(Layout(temp_.keshd_home())),
            temp_.keshd_home() / "teams/t9/state/runtimes.toml");
}

TEST_F(SessionStoreTest, MissingFileIsTheEmptyStoreAndSavesAsAnEmptyList) {
  auto store = SessionStore::load(path_);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->bindings().empty());
  EXPECT_FALSE(fs::exists(path_));

  ASSERT_TRUE(store->save(path_));
  // The empty list is written out, so a saved empty store can be told from an empty file.
  EXPECT_EQ(read_file(path_), "bindings = []\n");
  EXPECT_EQ(mode_of(path_), 0600u);
}

TEST_F(SessionStoreTest, EmptyFileAndCommentedLegacyMarkerLoadEmpty) {
  // An empty file has no `bindings` key at all, and that is no error.
  EXPECT_TRUE(load_text("").bindings().empty());
  // The marker counts only as a real table header; inside a comment it changes nothing.
  EXPECT_TRUE(load_text("# converted from [[sessions]] long ago\n").bindings().empty());
}

TEST_F(SessionStoreTest, RoundTripKeepsEveryFieldInTheWrittenLayout) {
  SessionStore store;
  store.upsert(SessionBinding::make("c1", "w1", 4, "acp-1"));
  store.upsert(SessionBinding::make("c2", "w 2", 1, "acp-2"));
  store.set_permission_mode("c1:w1", "full_access");
  // A mode's key need not belong to a binding. This one has a blank in it to show the quoting in
  // the file.
  store.set_permission_mode("weird key", "default");
  store.set_default_permission_mode("default");
  ASSERT_TRUE(store.save(path_));

  // The default mode must come before the first table header, because TOML counts a key after a
  // header as part of that table. The keys of the modes are quoted since a bare TOML key may hold
  // neither a colon nor a blank.
  EXPECT_EQ(read_file(path_),
            "default_permission_mode = \"default\"\n"
            "\n"
            "[[bindings]]\n"
            "cloud_session_id = \"c1\"\n"
            "workspace_id = \"w1\"\n"
            "agent_type = 4\n"
            "acp_session_id = \"acp-1\"\n"
            "\n"
            "[[bindings]]\n"
            "cloud_session_id = \"c2\"\n"
            "workspace_id = \"w 2\"\n"
            "agent_type = 1\n"
            "acp_session_id = \"acp-2\"\n"
            "\n"
            "[permission_modes]\n"
            "\"c1:w1\" = \"full_access\"\n"
            "\"weird key\" = \"default\"\n");

  auto loaded = SessionStore::load(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->bindings(), store.bindings());
  EXPECT_EQ(loaded->permission_modes(), store.permission_modes());
  EXPECT_EQ(loaded->default_permission_mode(), "default");
}

TEST_F(SessionStoreTest, LaterDuplicateBindingWins) {
  auto store = load_text(
      "[[bindings]]\ncloud_session_id = \"c\"\nworkspace_id = \"w\"\nagent_type = 4\nacp_session_id = "
      "\"old\"\n"
      "[[bindings]]\ncloud_session_id = \"c\"\nworkspace_id = \"w\"\nagent_type = 1\nacp_session_id = "
      "\"other\"\n"
      "[[bindings]]\ncloud_session_id = \"c\"\nworkspace_id = \"w\"\nagent_type = 4\nacp_session_id = "
      "\"new\"\n");
  // Three tables give two bindings: the first and the third share c, w and 4, so "new" replaces
  // "old". The second differs in its agent type, which is part of the key, and stays.
  ASSERT_EQ(store.bindings().size(), 2u);
  EXPECT_EQ(store.lookup("c", "w", 4)->acp_session_id, "new");
  EXPECT_EQ(store.lookup("c", "w", 1)->acp_session_id, "other");
}

TEST_F(SessionStoreTest, CloudSessionIdTakesItsOtherNamesAndDefaultsToEmpty) {
  auto store = load_text(
      "[[bindings]]\nsession_id = \"a\"\nworkspace_id = \"w\"\nagent_type = 4\nacp_session_id = \"x\"\n"
      "[[bindings]]\ncollab_session_id = \"b\"\nworkspace_id = \"w\"\nagent_type = 4\nacp_session_id = "
      "\"y\"\n"
      "[[bindings]]\nworkspace_id = \"w\"\nagent_type = 4\nacp_session_id = \"z\"\n");
  ASSERT_NE(store.lookup("a", "w", 4), nullptr);
  ASSERT_NE(store.lookup("b", "w", 4), nullptr);
  // The third table names no session under any of the three names; it is kept with the empty id
  // instead of being refused.
  ASSERT_NE(store.lookup("", "w", 4), nullptr);

  ASSERT_TRUE(store.save(path_));
  const std::string written = read_file(path_);
  // "cloud_" is 6 characters long, so the first "session_id" found must be the tail of
  // "cloud_session_id". A short name written on its own further up would be found earlier and
  // break the equation.
  EXPECT_EQ(written.find("session_id = \"a\"\n"), written.find("cloud_session_id = \"a\"\n") + 6);
  EXPECT_EQ(written.find("collab_session_id"), std::string::npos);
}

TEST_F(SessionStoreTest, PlainSessionsKeyIsTakenAsBindings) {
  // Here `sessions` is an inline array and not a [[sessions]] header, so the file is read as the
  // current format with another name for `bindings`, and the binding keeps its cloud_session_id.
  auto store = load_text(
      "sessions = [{ cloud_session_id = \"c\", workspace_id = \"w\", agent_type = 4, "
      "acp_session_id = \"a\" }]\n");
  EXPECT_NE(store.lookup("c", "w", 4), nullptr);
}

TEST_F(SessionStoreTest, ReaderErrorsNameThePathAndTheTomlMessage) {
  const std::string p = path_.string();
  struct Case {
    std::string text;
    std::string message;
  };
  // Two names of one field in the same table count as that field given twice, and so do `bindings`
  // and `sessions` at the top. The error then carries the current name, whichever name the file
  // used. The last message stops after the path because the rest is the parser's own wording.
  const Case cases[] = {
      {"[[bindings]]\ncloud_session_id = \"c\"\nworkspace_id = \"w\"\nagent_type = 4\n",
       "config error: parse " + p + ": missing field `acp_session_id` for key `bindings.0`"},
      {"[[bindings]]\nworkspace_id = \"w\"\nagent_type = \"pi\"\nacp_session_id = \"a\"\n",
       "config error: parse " + p +
           ": invalid type: string \"pi\", expected i32 for key `bindings.0.agent_type`"},
      {"[[bindings]]\nsession_id = \"a\"\ncloud_session_id = \"b\"\nworkspace_id = \"w\"\nagent_type = 4\n"
       "acp_session_id = \"a\"\n",
       "config error: parse " + p + ": duplicate field `cloud_session_id`"},
      {"bindings = []\nsessions = []\n", "config error: parse " + p + ": duplicate field `bindings`"},
      {"bindings = [\n", "config error: parse " + p + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = load_error(c.text);
    // Compares only as much of the message as the case spells out, so a case may give just a
    // beginning.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message);
  }
}

TEST_F(SessionStoreTest, UnreadableFileIsAReadErrorAndStaysInPlace) {
  // A directory at the file's path opens but cannot be read, which gives error 21 on Linux.
  fs::create_directories(path_);
  EXPECT_EQ(SessionStore::load(path_).error().message(),
            "config error: read " + path_.string() + ": Is a directory (os error 21)");
  fs::remove(path_);
  write_file(path_, "bindings = []\n\xff\n");
  // The byte 0xff never occurs in UTF-8, and TOML has to be UTF-8 even in comments. The error is
  // the "read" one and not the "parse" one, since the text is refused before it reaches the
  // parser.
  EXPECT_EQ(load_error("bindings = []\n# \xff\n").substr(0, 18), "config error: read");
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(SessionStoreTest, LegacyFileIsConvertedAndTheOtherContentDropped) {
  // An empty session_id gives way to runtime_id, which makes "r1". The entry with an empty
  // workspace is dropped, and so are the last "s2" and "s3", which have no agent session id. Of
  // the two "s2" entries left, created_at 20 beats 10 although it stands first; the dropped one
  // with 30 does not count.
  auto store = load_text(R"(default_permission_mode = "full_access"

[[sessions]]
runtime_id = "r1"
session_id = ""
workspace_id = "w"
agent_type = 4
acp_session_id = "from-runtime-id"

[[sessions]]
session_id = "s1"
workspace_id = ""
acp_session_id = "dropped: no workspace"

[[sessions]]
collab_session_id = "s2"
workspace_id = "w"
agent_type = 4
acp_session_id = "newer"
created_at = 20
status = 3

[[sessions]]
session_id = "s2"
workspace_id = "w"
agent_type = 4
acp_session_id = "older"
created_at = 10

[[sessions]]
session_id = "s2"
workspace_id = "w"
agent_type = 4
created_at = 30

[[sessions]]
session_id = "s3"
workspace_id = "w"
created_at = 5

[[bindings]]
cloud_session_id = "ignored"
workspace_id = "w"
agent_type = 4
acp_session_id = "x"

[permission_modes]
s2 = "full_access"
)");
  ASSERT_EQ(store.bindings().size(), 2u);
  EXPECT_EQ(store.lookup("r1", "w", 4)->acp_session_id, "from-runtime-id");
  // The newest entry with an agent session id wins, wherever it stands.
  EXPECT_EQ(store.lookup("s2", "w", 4)->acp_session_id, "newer");
  // One [[sessions]] header makes the whole file a legacy one, so its [[bindings]] and both kinds
  // of permission mode are left behind.
  EXPECT_EQ(store.lookup("ignored", "w", 4), nullptr);
  EXPECT_TRUE(store.permission_modes().empty());
  EXPECT_EQ(store.default_permission_mode(), std::nullopt);
}

TEST_F(SessionStoreTest, LegacyWithWrongTypeIsAParseError) {
  // An incomplete legacy entry is skipped, but one of the wrong type fails the whole load. The 20
  // is the length of "config error: parse ", which comes before the path.
  EXPECT_EQ(load_error("[[sessions]]\ncreated_at = \"yesterday\"\n").substr(0, 20 + path_.string().size()),
            "config error: parse " + path_.string());
}

TEST_F(SessionStoreTest, LookupComparesBytes) {
  SessionStore store;
  store.upsert(SessionBinding::make("c", "Workspace", 4, "a"));
  EXPECT_NE(store.lookup("c", "Workspace", 4), nullptr);
  EXPECT_EQ(store.lookup("c", "workspace", 4), nullptr);
  // Ids are neither trimmed nor folded to one case, unlike the permission words, which lose their
  // outer blanks.
  EXPECT_EQ(store.lookup("c", " Workspace ", 4), nullptr);
  EXPECT_EQ(store.lookup("c", "Workspace", 1), nullptr);
}

TEST_F(SessionStoreTest, UpsertReplacesInPlaceOrAppends) {
  SessionStore store;
  store.upsert(SessionBinding::make("a", "w", 4, "1"));
  store.upsert(SessionBinding::make("b", "w", 4, "2"));
  store.upsert(SessionBinding::make("a", "w", 4, "3"));
  ASSERT_EQ(store.bindings().size(), 2u);
  // "a" keeps its place at the front and only its agent session id changes from "1" to "3"; "b"
  // stays second.
  EXPECT_EQ(store.bindings()[0], SessionBinding::make("a", "w", 4, "3"));
  // Another agent type makes another key, so this is appended as the third binding and leaves the
  // one with type 4 alone.
  store.upsert(SessionBinding::make("a", "w", 1, "4"));
  ASSERT_EQ(store.bindings().size(), 3u);
  EXPECT_EQ(store.bindings()[2].acp_session_id, "4");
}

TEST_F(SessionStoreTest, PermissionModesAreTrimmedAndBlankWordsRemove) {
  SessionStore store;
  store.set_permission_mode("s", "  full_access \t");
  EXPECT_EQ(store.permission_mode("s"), "full_access");
  // Only the word is trimmed, not the key it is stored under, so " s" is a different session.
  EXPECT_EQ(store.permission_mode(" s"), std::nullopt);
  store.set_permission_mode("s", "   ");
  EXPECT_EQ(store.permission_mode("s"), std::nullopt);
  EXPECT_TRUE(store.permission_modes().empty());
  // An empty key is ignored, even with a good word.
  store.set_permission_mode("", "default");
  EXPECT_TRUE(store.permission_modes().empty());

  // An empty word in the file reads as none.
  auto loaded = load_text("bindings = []\n[permission_modes]\ns = \"\"\n");
  EXPECT_EQ(loaded.permission_mode("s"), std::nullopt);
}

TEST_F(SessionStoreTest, DefaultModeIsTrimmedAndNeverClearedByABlankWord) {
  SessionStore store;
  store.set_default_permission_mode("  ask ");
  EXPECT_EQ(store.default_permission_mode(), "ask");
  // For the default, a blank word is ignored, whereas for a single session it removes the entry.
  store.set_default_permission_mode("  ");
  EXPECT_EQ(store.default_permission_mode(), "ask");

  EXPECT_EQ(load_text("default_permission_mode = \" full \"\n").default_permission_mode(), "full");
  // In a file, a blank default has no earlier value to fall back on and reads as none.
  EXPECT_EQ(load_text("default_permission_mode = \"   \"\n").default_permission_mode(), std::nullopt);
}

TEST_F(SessionStoreTest, SaveCreatesTheDirectoryAndKeepsTheFilesMode) {
  SessionStore store;
  store.upsert(SessionBinding::make("c", "w", 4, "a"));
  ASSERT_TRUE(store.save(path_));
  // A new file gets 0600. The changed mode shows that a later save takes over the mode of the file
  // it replaces.
  set_mode(path_, 0640);
  ASSERT_TRUE(store.save(path_));
  EXPECT_EQ(mode_of(path_), 0640u);
  // The listing must hold the one name alone: a temporary file left by either save would show up
  // here.
  EXPECT_EQ(listing(path_.parent_path()), "runtimes.toml");
}

TEST_F(SessionStoreTest, SaveIntoAnUncreatableDirectoryIsAnIoError) {
  // A plain file stands where the directory has to be, so save cannot create the parent of path_.
  write_file(temp_.keshd_home() / "teams/t1/state", "a file");
  SessionStore store;
  auto saved = store.save(path_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message().substr(0, 10), "io error: ");
}

}  // namespace
}  // namespace keshd::config::session_store
