/*
 * Tests the atomic file writer and the JSON config store on real files below a temporary home. The
 * usual path is to put raw bytes in place, load or edit them through ConfigStore, then check the
 * result, the exact file text and the directory listing, which shows stray temporary files.
 * Injected faults stand in for failing system calls. Locking is tested first with threads, then
 * with forked processes, and last with one interleaving that inotify and a held lock force to
 * happen in a fixed order.
 */
#include "quorval/runtime_env/config_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "log_capture.hpp"
#include "quorval/fileio/edit_lock.hpp"
#include "quorval/fileio/fault.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/runtime_env/atomic_write.hpp"
#include "quorval/testing/temp_home.hpp"
#include "sealing.hpp"

namespace quorval::runtime_env::config_store {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so an empty result does not prove that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const fs::path& path) {
  // Zeroed first, so a failed stat gives mode 0 and fails the comparison instead of reading
  // garbage.
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  return info.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// home_ must stay declared before dir_ and file_, whose initialisers use it. The constructor
// creates only the directory, so each test starts with file_ absent.
class ConfigStoreTest : public ::testing::Test {
 protected:
  ConfigStoreTest() { fs::create_directories(dir_); }
  testing::TempHome home_;
  test::LogCapture log_;
  fs::path dir_ = home_.home() / "cfg";
  fs::path file_ = dir_ / "providers.json";
};

// The old file starts as 0644, so the 0600 found afterwards shows that the mode is not copied from
// the file being replaced.
TEST_F(ConfigStoreTest, AtomicWriteReplacesWithOwnerOnlyFileAndLeavesNoTemp) {
  test::write_file(file_, "old");
  fs::permissions(file_, fs::perms(0644));
  ASSERT_TRUE(atomic_write::atomic_write(file_, "new content").has_value());
  EXPECT_EQ(read_file(file_), "new content");
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"providers.json"});
}

// The new content reaches the disk before it takes the file's name: a failed
// flush fails the write and the old file stays.
TEST_F(ConfigStoreTest, AtomicWriteFlushesBeforeTheRename) {
  test::write_file(file_, "old");
  fileio::fault::ScopedFault fault(fileio::fault::Call::Fsync, EIO, 1);
  EXPECT_FALSE(atomic_write::atomic_write(file_, "new content").has_value());
  // Without this check the write could have failed for another reason, and the test would say
  // nothing about the flush.
  EXPECT_TRUE(fault.fired());
  EXPECT_EQ(read_file(file_), "old");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"providers.json"});
}

// The writer does not create parent directories itself; ConfigStore's writes do, as the nested
// paths in later tests show.
TEST_F(ConfigStoreTest, AtomicWriteFailuresLeaveNothingBehind) {
  EXPECT_FALSE(atomic_write::atomic_write(dir_ / "missing" / "x.json", "x").has_value());
  // A target that is a non-empty directory cannot be replaced by a file.
  fs::create_directories(dir_ / "occupied" / "inner");
  auto failed = atomic_write::atomic_write(dir_ / "occupied", "x");
  ASSERT_FALSE(failed.has_value());
  // The exact list also proves that the temporary file was removed after the failed replacement.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"occupied"});
}

// The name is the target's name, the pid, the sequence number and ".tmp". The pid keeps processes
// apart and the sequence keeps writes within one process apart. A path that ends in a slash has no
// file name, so "config" takes its place.
TEST(AtomicWriteNames, TempFileNamesCarryPidAndSequence) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(atomic_write::temp_path_for("/s/providers.json", 7),
            fs::path("/s/providers.json." + pid + ".7.tmp"));
  EXPECT_EQ(atomic_write::temp_path_for("/s/", 0), fs::path("/s/config." + pid + ".0.tmp"));
  EXPECT_EQ(atomic_write::temp_path_for("mcp.json", 3), fs::path("mcp.json." + pid + ".3.tmp"));
}

// A temporary name already taken (a file left by an earlier process with the
// same pid, as in a fresh pid namespace) moves the write on to the next name.
TEST_F(ConfigStoreTest, ATakenTemporaryNameMovesTheWriteToTheNextName) {
  {
    // The inner scope ends the fault object before the checks below open the file themselves.
    fileio::fault::ScopedFault taken(fileio::fault::Call::Open, EEXIST);
    ASSERT_TRUE(atomic_write::atomic_write(file_, "new").has_value());
    EXPECT_TRUE(taken.fired());
  }
  EXPECT_EQ(read_file(file_), "new");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"providers.json"});
}

// Eight threads make 50 writes each, 400 in all, to one target without any lock around them. Which
// thread's text wins is left open; the test asks only that no write fails and no temporary file
// remains.
TEST_F(ConfigStoreTest, ConcurrentAtomicWritesNeverCollide) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!atomic_write::atomic_write(file_, std::to_string(t)).has_value()) ++failures;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"providers.json"});
}

// The lock is found by the path as spelled, not by the file it names: "cfg/./providers.json" gets
// a different lock from "cfg/providers.json". Callers that must exclude each other have to build
// the path the same way.
TEST_F(ConfigStoreTest, WriteLocksArePerSpelling) {
  EXPECT_EQ(atomic_write::config_write_lock(file_), atomic_write::config_write_lock(file_));
  EXPECT_NE(atomic_write::config_write_lock(file_),
            atomic_write::config_write_lock(dir_ / "." / "providers.json"));
}

// Absence is not an error, so the first edit of a new file starts from an empty object.
TEST_F(ConfigStoreTest, AbsentFileLoadsAsEmptyObject) {
  auto loaded = ConfigStore::load_at(file_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, JsonValue::object());
}

// The three texts hold one complete object followed by an extra brace, a second object, or plain
// garbage. Loading keeps the first object, rewrites the file in the pretty form and saves the
// original text beside it. Each round reuses the same backup name, so the backup holds the latest
// corrupt text.
TEST_F(ConfigStoreTest, TrailingBytesAreDroppedAndTheTextBackedUp) {
  for (const std::string& text :
       {std::string("{\"b\":1,\"a\":{\"x\":[]}}}"), std::string("{\"b\":1,\"a\":{\"x\":[]}} {\"c\":2}"),
        std::string("  {\"b\":1,\"a\":{\"x\":[]}}\ngarbage")}) {
    test::write_file(file_, text);
    auto loaded = ConfigStore::load_at(file_);
    ASSERT_TRUE(loaded.has_value()) << text;
    EXPECT_EQ(loaded->dump(), R"({"b":1,"a":{"x":[]}})");
    EXPECT_EQ(read_file(file_), "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": []\n  }\n}\n");
    EXPECT_EQ(read_file(dir_ / "providers.json.corrupt.bak"), text);
    EXPECT_EQ(mode_of(dir_ / "providers.json.corrupt.bak"), 0600u);
  }
  // Must be fatal: back() on an empty list is undefined behaviour.
  ASSERT_FALSE(log_.lines().empty());
  EXPECT_EQ(log_.lines().back(),
            "warning quorval_runtime_env::config_store: config_store: recovered corrupt config (trailing "
            "bytes dropped); "
            "backup saved path=" +
                file_.string() + " backup=" + (dir_ / "providers.json.corrupt.bak").string());
}

// The byte 0xFF cannot occur in UTF-8. The "io" prefix shows that such a file is refused as
// unreadable rather than as bad JSON, so the trailing-bytes repair does not apply.
TEST_F(ConfigStoreTest, InvalidUtf8IsAnIoErrorAndNotRepaired) {
  test::write_file(file_, "{\"a\":\"\xff\"}");
  auto loaded = ConfigStore::load_at(file_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "io: stream did not contain valid UTF-8");
}

TEST_F(ConfigStoreTest, TextsWithoutALeadingObjectAreParseErrorsAndUntouched) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "parse: EOF while parsing a value at line 1 column 0"},
      {"  \n", "parse: EOF while parsing a value at line 2 column 0"},
      {"[1,2]", "parse: invalid type: sequence, expected a map at line 1 column 0"},
      {"\"s\"", "parse: invalid type: string \"s\", expected a map at line 1 column 3"},
      {"{\"a\":1", "parse: EOF while parsing an object at line 1 column 6"},
      {"{\"a\":}", "parse: expected value at line 1 column 6"},
  };
  for (const Case& c : cases) {
    test::write_file(file_, c.text);
    auto loaded = ConfigStore::load_at(file_);
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_EQ(loaded.error().kind(), ConfigStoreError::Kind::Parse) << c.text;
    EXPECT_EQ(loaded.error().message(), c.message) << c.text;
    // With no complete leading object there is nothing to recover, so the user's text must survive
    // byte for byte and no backup is made.
    EXPECT_EQ(read_file(file_), c.text);
    EXPECT_FALSE(fs::exists(dir_ / "providers.json.corrupt.bak")) << c.text;
  }
}

// A directory stands where the file should be. Error 21 is EISDIR on Linux, and it must surface as
// an error rather than count as an absent file.
TEST_F(ConfigStoreTest, UnreadablePathIsAnIoError) {
  fs::create_directories(file_);
  auto loaded = ConfigStore::load_at(file_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "io: Is a directory (os error 21)");
}

// A FIFO in the file's place is refused at once instead of waiting for a writer.
TEST_F(ConfigStoreTest, FifoInTheFilesPlaceIsAnIoError) {
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  auto loaded = ConfigStore::load_at(file_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "io: not a regular file");
}

// Only the last extension is replaced, so "mcp.effective.json" keeps its "effective" part. A name
// without an extension gains ".json" as well.
TEST_F(ConfigStoreTest, BackupNameReplacesTheExtension) {
  EXPECT_EQ(corrupt_backup_path("/s/providers.json"), fs::path("/s/providers.json.corrupt.bak"));
  EXPECT_EQ(corrupt_backup_path("/s/config"), fs::path("/s/config.json.corrupt.bak"));
  EXPECT_EQ(corrupt_backup_path("/s/mcp.effective.json"), fs::path("/s/mcp.effective.json.corrupt.bak"));
}

TEST_F(ConfigStoreTest, WriteUsesThePrettyFileForm) {
  JsonValue value =
      JsonValue::parse(R"({"z":1,"a":{"é":"ü","list":[1,"x",{}],"empty":[]},"n":null,"f":true})");
  const fs::path nested = dir_ / "workspaces" / "abc" / "mcp.json";
  // The parent directories do not exist yet; the write creates them. The expected text fixes the
  // form: two spaces a level, empty containers on one line, non-ASCII letters unescaped and a line
  // feed at the end.
  ASSERT_TRUE(ConfigStore::write_value_at(nested, value).has_value());
  EXPECT_EQ(read_file(nested),
            "{\n  \"z\": 1,\n  \"a\": {\n    \"é\": \"ü\",\n    \"list\": [\n      1,\n      \"x\",\n      "
            "{}\n    ],\n"
            "    \"empty\": []\n  },\n  \"n\": null,\n  \"f\": true\n}\n");
  auto loaded = ConfigStore::load_at(nested);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->dump(), value.dump());  // member order kept
}

TEST_F(ConfigStoreTest, WriteIfChangedComparesIgnoringMemberOrder) {
  ASSERT_TRUE(ConfigStore::write_value_at(file_, JsonValue::parse(R"({"a":1,"b":[1,2]})")).has_value());
  const std::string before = read_file(file_);
  // The result tells whether a write took place. Here only the member order differs, so the file
  // keeps its old order.
  EXPECT_EQ(ConfigStore::write_if_changed_at(file_, JsonValue::parse(R"({"b":[1,2],"a":1})")), false);
  EXPECT_EQ(read_file(file_), before);
  // 1 and 1.0 are different values here, so this counts as a change.
  EXPECT_EQ(ConfigStore::write_if_changed_at(file_, JsonValue::parse(R"({"a":1.0,"b":[1,2]})")), true);
  // An absent file is written even for an empty object, although loading it would also give an
  // empty object.
  EXPECT_EQ(ConfigStore::write_if_changed_at(dir_ / "new.json", JsonValue::object()), true);
}

// Equality ignores the order of object members but not the order of array elements, and a member
// on one side only makes the objects differ. A number written with a fraction or an exponent is
// not an integer, even when the value is the same.
TEST(JsonEqual, IntegersNeverEqualFractions) {
  EXPECT_TRUE(json_equal(JsonValue::parse("{\"a\":1,\"b\":2}"), JsonValue::parse("{\"b\":2,\"a\":1}")));
  EXPECT_FALSE(json_equal(JsonValue::parse("1"), JsonValue::parse("1.0")));
  EXPECT_FALSE(json_equal(JsonValue::parse("1"), JsonValue::parse("1e0")));
  EXPECT_TRUE(json_equal(JsonValue::parse("-1"), JsonValue::parse("-1")));
  // Signed or unsigned storage of the same integer is no difference.
  EXPECT_TRUE(json_equal(JsonValue(std::uint64_t{5}), JsonValue(std::int64_t{5})));
  EXPECT_FALSE(json_equal(JsonValue::parse("[1,2]"), JsonValue::parse("[2,1]")));
  EXPECT_FALSE(json_equal(JsonValue::parse("{\"a\":1}"), JsonValue::parse("{\"a\":1,\"b\":1}")));
}

// The callback decides what happens to its edit: true writes the file, false leaves it alone, and
// an error discards the edit and reaches the caller.
TEST_F(ConfigStoreTest, ApplyWritesOnlyWhenTheEditChangesSomething) {
  auto unchanged =
      ConfigStore::apply_at(file_, [](JsonValue&) -> std::expected<bool, std::string> { return false; });
  EXPECT_EQ(unchanged, false);
  EXPECT_FALSE(fs::exists(file_));

  const fs::path deep = dir_ / "a" / "b" / "providers.json";
  auto changed = ConfigStore::apply_at(deep, [](JsonValue& root) -> std::expected<bool, std::string> {
    root["provider"] = JsonValue::object();
    return true;
  });
  EXPECT_EQ(changed, true);
  EXPECT_EQ(read_file(deep), "{\n  \"provider\": {}\n}\n");

  // The callback changes root before it fails. The file must not show "x", since the edit was made
  // on a value in memory.
  auto failed = ConfigStore::apply_at(deep, [](JsonValue& root) -> std::expected<bool, std::string> {
    root["x"] = 1;
    return std::unexpected(std::string("provider is not an object"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "parse: provider is not an object");
  EXPECT_EQ(read_file(deep), "{\n  \"provider\": {}\n}\n");
}

// Each edit reads the count, adds one and writes it back, so two overlapping edits would lose one.
// Only full serialisation reaches 8 * 40 = 320.
TEST_F(ConfigStoreTest, ConcurrentEditsOfOneFileAreSerialised) {
  constexpr int kThreads = 8, kEdits = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEdits; ++i) {
        auto done = ConfigStore::apply_at(file_, [&](JsonValue& root) -> std::expected<bool, std::string> {
          root["count"] = root.value("count", 0) + 1;
          root["writer" + std::to_string(t)] = i;
          return true;
        });
        // In a lambda this returns from the lambda alone: it ends this thread's edits, not the
        // test.
        ASSERT_TRUE(done.has_value()) << done.error().message();
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  auto loaded = ConfigStore::load_at(file_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)["count"], kThreads * kEdits);
  // The lock file stays beside the config after the edits; only temporary files must be gone.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"providers.json", "providers.json.lock"}));
}

// Other programs (the command line, the desktop program) edit the same file:
// the lock holds across processes, so no process's edit is lost.
TEST_F(ConfigStoreTest, ConcurrentEditsFromSeveralProcessesAreSerialised) {
  constexpr int kProcesses = 8, kEdits = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on both paths, so it does not run the fixture's destructors
    // or the rest of the test a second time.
    if (pid == 0) {
      for (int i = 0; i < kEdits; ++i) {
        auto done = ConfigStore::apply_at(file_, [&](JsonValue& root) -> std::expected<bool, std::string> {
          root["count"] = root.value("count", 0) + 1;
          root["writer" + std::to_string(p)] = i + 1;
          return true;
        });
        // A gtest failure in the child would not reach the parent; the exit status carries it
        // instead.
        if (!done) ::_exit(2);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto loaded = ConfigStore::load_at(file_);
  ASSERT_TRUE(loaded.has_value());
  // 8 * 25 = 200 when no edit is lost. Each writer's own member must also end at 25, since i + 1
  // is stored.
  EXPECT_EQ((*loaded)["count"], kProcesses * kEdits);
  for (int p = 0; p < kProcesses; ++p)
    EXPECT_EQ((*loaded)["writer" + std::to_string(p)], kEdits) << p;
}

// A reader that finds stray bytes repairs the file, a write; an editor in
// another process may replace the file between that read and the repair.
// Here the editor holds the lock while the reader (a child process) reads the
// corrupt file, then writes its new content: the reader's repair must neither
// undo that write nor hand back the old object.
TEST_F(ConfigStoreTest, ARepairNeverOverwritesAConcurrentEdit) {
  test::write_file(file_, R"({"model":"old"} stray)");
  // The watch is set before the fork, so the reader's close cannot happen unseen. IN_CLOSE_NOWRITE
  // reports the close of a descriptor that was opened for reading only.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, file_.c_str(), IN_CLOSE_NOWRITE), 0);
  // An optional lets the test release the lock at a chosen moment, before the end of the scope.
  std::optional<fileio::FileLock> editor;
  {
    auto locked = fileio::edit_lock::acquire(file_);
    ASSERT_TRUE(locked.has_value());
    editor.emplace(std::move(*locked));
  }

  // The reader is a separate process, so it hands back what it loaded through this file.
  const fs::path seen = dir_ / "seen.json";
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // The inherited descriptor shares the editor's lock; the reader is
    // another process and must not hold it.
    ::close(editor->fd());
    auto loaded = ConfigStore::load_at(file_);
    std::ofstream(seen) << (loaded ? loaded->dump() : "error: " + loaded.error().message());
    ::_exit(0);
  }
  // Once the reader has read the corrupt text, the editor writes.
  alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
  // Blocks until the reader has closed the corrupt file. The buffer has room for one event with
  // the longest possible name.
  ASSERT_GT(fileio::retry_eintr([&] { return ::read(watch, event, sizeof event); }), 0);
  ::close(watch);
  ASSERT_TRUE(ConfigStore::write_value_at(file_, JsonValue{{"model", "new"}}).has_value());
  editor.reset();  // the edit is done: its lock goes

  // The wait must follow the release above: a reader blocked on the lock could not exit, and both
  // processes would hang.
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The reader first read "old", so returning "new" shows that it looked at the file again before
  // repairing it.
  EXPECT_EQ(read_file(seen), R"({"model":"new"})");
  EXPECT_EQ(read_file(file_), "{\n  \"model\": \"new\"\n}\n");
}

// A writer killed between creating its temporary file and the rename leaves
// the file behind; the next edit under the lock removes it.
TEST_F(ConfigStoreTest, AnEditSweepsTemporaryFilesOfKilledWriters) {
  // The name has the writer's own form, with 4242 as pid and 3 as sequence. Its times are set to
  // one second after the epoch, so it does not look like a write in progress.
  const fs::path left = dir_ / "providers.json.4242.3.tmp";
  test::write_file(left, "{\"token\":\"left behind\"}");
  ::utimensat(AT_FDCWD, left.c_str(), std::array<timespec, 2>{timespec{1, 0}, timespec{1, 0}}.data(), 0);
  ASSERT_TRUE(ConfigStore::apply_at(file_, [](JsonValue& root) -> std::expected<bool, std::string> {
                root["a"] = 1;
                return true;
              }).has_value());
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"providers.json", "providers.json.lock"}));
}

// Without daemon.toml the paths use the "_unclaimed" team. Once the file names a team, the next
// call follows it, so the team must not be cached from the first call.
TEST_F(ConfigStoreTest, StorePathsFollowTheActiveTeam) {
  const fs::path keshd = home_.keshd_home();
  EXPECT_EQ(providers_config_path(), keshd / "teams/_unclaimed/state/providers.json");
  test::write_file(keshd / "daemon.toml", "active_team = \"t1\"\n");
  EXPECT_EQ(active_state_dir(), keshd / "teams/t1/state");
  EXPECT_EQ(workspaces_config_dir(), keshd / "teams/t1/state/workspaces");

  const fs::path ws = home_.home() / "project";
  fs::create_directories(ws);
  const std::string key = workspace_key(ws);
  // The key is the first 8 bytes of the SHA-256 of the path, written in hexadecimal.
  EXPECT_EQ(key, test::hex(std::string_view(test::sha256(ws.string())).substr(0, 8)));
  EXPECT_EQ(workspace_mcp_path(ws), keshd / "teams/t1/state/workspaces" / key / "mcp.json");
  EXPECT_EQ(effective_mcp_path(ws), keshd / "teams/t1/state/workspaces" / key / "mcp.effective.json");
}

// A link, or a detour through "..", leads to the same key as the real directory, so one workspace
// has one config. A path that does not exist is hashed as written.
TEST_F(ConfigStoreTest, WorkspaceKeyFollowsLinksAndKeepsAbsentPaths) {
  const fs::path real = home_.home() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, home_.home() / "link");
  EXPECT_EQ(workspace_key(home_.home() / "link"), workspace_key(real));
  EXPECT_EQ(workspace_key(home_.home() / "real" / ".." / "real"), workspace_key(real));
  EXPECT_EQ(workspace_key("/no/such/ws"),
            test::hex(std::string_view(test::sha256("/no/such/ws")).substr(0, 8)));
  // Eight bytes at two digits each.
  EXPECT_EQ(workspace_key("/no/such/ws").size(), 16u);
}

// The workspace directory itself is not created here: its config lives under the team's state
// directory, and the first edit makes the folders it needs.
TEST_F(ConfigStoreTest, FirstWriteCreatesWorkspaceConfigDirectory) {
  const fs::path ws = home_.home() / "project";
  auto changed =
      ConfigStore::apply_at(workspace_mcp_path(ws), [](JsonValue& root) -> std::expected<bool, std::string> {
        root["mcp"] = JsonValue::object();
        return true;
      });
  EXPECT_EQ(changed, true);
  EXPECT_TRUE(fs::exists(workspace_config_dir(ws) / "mcp.json"));
  auto loaded = ConfigStore::load_workspace_mcp(ws);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->contains("mcp"));
}

}  // namespace
}  // namespace quorval::runtime_env::config_store
