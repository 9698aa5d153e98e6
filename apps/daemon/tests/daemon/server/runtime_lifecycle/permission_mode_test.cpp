/*
 * Checks how a session's permission policy is chosen, remembered and saved. The fixture writes a
 * TOML file, loads it into store_ and gives store_ and path_ to a PermissionModeMemory, which
 * changes that store in place and saves it to the path. Tests look at store_ for the state in
 * memory and at reloaded() for the state on disk. memory_with has to come first in a test, because
 * it fills the store. Removing the file afterwards is how a test sees that no save took place: the
 * file stays missing.
 */
#include "daemon/server/runtime_lifecycle/permission_mode.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

namespace fs = std::filesystem;
using config::session_store::SessionStore;
using keshd::testing::LogCapture;

constexpr auto kAsk = PermissionPolicy::Default;
constexpr auto kFull = PermissionPolicy::FullAccess;

class PermissionModes : public ::testing::Test {
 protected:
  // The store as the daemon would load it from runtimes.toml.
  PermissionModeMemory memory_with(const std::string& toml) {
    // The returned memory works on store_ itself, so a later call replaces the store under any
    // memory made earlier.
    test_files::write_file(path_, toml);
    auto loaded = SessionStore::load(path_);
    EXPECT_TRUE(loaded.has_value());
    // EXPECT does not end the helper, so a failed load goes on with an empty store instead of
    // reading a missing value.
    store_ = loaded ? std::move(*loaded) : SessionStore{};
    return PermissionModeMemory(store_, path_);
  }
  // Reads the file again and never looks at store_, so it shows only what was really saved.
  SessionStore reloaded() const {
    auto loaded = SessionStore::load(path_);
    EXPECT_TRUE(loaded.has_value());
    return loaded ? std::move(*loaded) : SessionStore{};
  }

  quorval::testing::TempHome home_;
  // Members are initialised in the order they are declared, so home_ has to stay above path_.
  fs::path path_ = home_.home() / "state" / "runtimes.toml";
  SessionStore store_;
};

// A request that is not blank decides alone. An unknown one, such as "yes", skips the store: with
// "full" stored and no full-access default the answer is still ask. A blank request reads the
// session's stored word, and without one the full-access default comes before the device default.
// If nothing applies, the answer is ask.
TEST_F(PermissionModes, StartPolicyFollowsRequestThenStoredThenDefaults) {
  struct Case {
    const char* name;
    std::string toml;
    bool full_access_default;
    std::string requested;
    PermissionPolicy expected;
  };
  // "full" is a synonym for the word that is saved, "full_access", so these rows also cover the
  // parsing of stored words.
  const std::string stored_full = "[permission_modes]\ns1 = \"full\"\n";
  const std::string stored_default = "[permission_modes]\ns1 = \"default\"\n";
  const std::vector<Case> cases{
      {"requested word with white space wins over the store", stored_default, false, "  full_access \n",
       kFull},
      {"requested ask wins over a full-access default", stored_full, true, "ask", kAsk},
      {"unknown request falls back to ask", stored_full, false, "yes", kAsk},
      {"unknown request falls back to the full-access default", "", true, "yes", kFull},
      {"stored word parsed, device default unused", "default_permission_mode = \"default\"\n" + stored_full,
       false, "", kFull},
      {"blank request reads the store", stored_default, true, "   ", kAsk},
      {"unknown stored word falls back to the session default", "[permission_modes]\ns1 = \"bogus\"\n", true,
       "", kFull},
      {"full-access default before the device default", "default_permission_mode = \"default\"\n", true, "",
       kFull},
      {"device default fullAccess", "default_permission_mode = \"fullAccess\"\n", false, "", kFull},
      {"unknown device default is ask", "default_permission_mode = \"always\"\n", false, "", kAsk},
      {"nothing anywhere is ask", "", false, "", kAsk},
      {"another session's word is not used", "[permission_modes]\ns2 = \"full_access\"\n", false, "", kAsk},
  };
  for (const Case& c : cases) {
    const PermissionModeMemory memory = memory_with(c.toml);
    EXPECT_EQ(memory.permission_for_session_start("s1", c.full_access_default, c.requested), c.expected)
        << c.name;
  }
}

// Follows one session through a first save, a repeat, a change and an empty id.
TEST_F(PermissionModes, RememberingWritesTheWordOnceAndSkipsEmptySessions) {
  PermissionModeMemory memory = memory_with("");
  memory.remember_permission_mode("s1", kFull);
  EXPECT_EQ(reloaded().permission_mode("s1"), "full_access");

  // The same policy again does not touch the file: a removed file stays removed.
  fs::remove(path_);
  memory.remember_permission_mode("s1", kFull);
  EXPECT_FALSE(fs::exists(path_));

  // A changed policy is saved again, which also brings back the file removed above.
  memory.remember_permission_mode("s1", kAsk);
  EXPECT_EQ(reloaded().permission_mode("s1"), "default");

  // An empty session id must leave no entry on disk or in memory; the count of 1 is "s1" from
  // before.
  memory.remember_permission_mode("", kFull);
  EXPECT_EQ(reloaded().permission_modes().size(), 1u);
  EXPECT_FALSE(store_.permission_modes().contains(""));
}

// What is compared is the stored word, not its meaning. "full" already stands for full access, yet
// it differs from "full_access" and so is written anew.
TEST_F(PermissionModes, AStoredSynonymIsRewrittenAsTheCanonicalWord) {
  PermissionModeMemory memory = memory_with("[permission_modes]\ns1 = \"full\"\n");
  memory.remember_permission_mode("s1", kFull);
  EXPECT_EQ(reloaded().permission_mode("s1"), "full_access");
}

// The value is trimmed and reduced to "full_access" or "default". An unknown word counts as
// "default", while a blank one records nothing, so the store still has no device default.
TEST_F(PermissionModes, DeviceDefaultRecordsOnlyTheTwoWords) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"  fullAccess ", "full_access"}, {"full", "full_access"}, {"ask", "default"},
      {"whatever", "default"},          {"   ", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    // In the first row there is no file yet; fs::remove then returns false and does not throw.
    fs::remove(path_);
    PermissionModeMemory memory = memory_with("");
    memory.note_device_permission_default(value);
    EXPECT_EQ(reloaded().default_permission_mode(), expected) << "[" << value << "]";
  }
}

TEST_F(PermissionModes, DeviceDefaultAlreadyStoredIsNotWrittenAgain) {
  PermissionModeMemory memory = memory_with("default_permission_mode = \"full_access\"\n");
  fs::remove(path_);
  // "fullAccess" is reduced to the stored "full_access" before the comparison, so there is nothing
  // to save. "ask" below does change the value and the file returns.
  memory.note_device_permission_default("fullAccess");
  EXPECT_FALSE(fs::exists(path_));
  memory.note_device_permission_default("ask");
  EXPECT_EQ(reloaded().default_permission_mode(), "default");
}

// Memory is changed before the save and is not rolled back when the save fails, so the running
// daemon keeps to the user's latest choice.
TEST_F(PermissionModes, AFailedSaveIsLoggedAndMemoryKeepsTheNewWord) {
  PermissionModeMemory memory = memory_with("");
  // A directory where the file belongs: the atomic replacement cannot rename over it.
  fs::remove(path_);
  // Creating a child makes path_ itself a directory that is not empty, and a file cannot be
  // renamed over that.
  fs::create_directories(path_ / "in-the-way");
  LogCapture log;
  memory.remember_permission_mode("s1", kFull);
  memory.note_device_permission_default("full_access");
  memory.upsert_session_binding("s1", "w1", kesh::AgentType::AGENT_TYPE_PI, "acp-1");

  EXPECT_EQ(log.count("warning failed to persist session permission mode session_id=s1 error="), 1)
      << log.text();
  EXPECT_EQ(log.count("warning failed to persist device permission default error="), 1) << log.text();
  EXPECT_EQ(log.lines().size(), 2u) << log.text();  // the binding's failed save is silent
  EXPECT_EQ(store_.permission_mode("s1"), "full_access");
  EXPECT_EQ(store_.default_permission_mode(), "full_access");
  EXPECT_EQ(store_.bindings().size(), 1u);
}

// Session, workspace and agent type together form the key. The same key with "new" replaces "old",
// while workspace "w2" adds a second entry, which makes two.
TEST_F(PermissionModes, BindingUpsertReplacesTheSameKeyAndSaves) {
  PermissionModeMemory memory = memory_with(
      "[[bindings]]\ncloud_session_id = \"s1\"\nworkspace_id = \"w1\"\nagent_type = 4\nacp_session_id = "
      "\"old\"\n");
  memory.upsert_session_binding("s1", "w1", kesh::AgentType::AGENT_TYPE_PI, "new");
  memory.upsert_session_binding("s1", "w2", kesh::AgentType::AGENT_TYPE_PI, "other");
  const SessionStore saved = reloaded();
  // The lookups below are dereferenced unchecked, so the test stops here if an entry is missing.
  ASSERT_EQ(saved.bindings().size(), 2u);
  EXPECT_EQ(saved.lookup("s1", "w1", 4)->acp_session_id, "new");
  EXPECT_EQ(saved.lookup("s1", "w2", 4)->acp_session_id, "other");
}

}  // namespace
}  // namespace keshd::daemon::server::runtime_lifecycle
