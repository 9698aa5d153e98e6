/*
 * Tests how backend.toml is written and loaded. A write must replace the file whole, readable by
 * its owner only, with no temporary file left beside it; a load must give back the exact values or
 * an error of kind Io or Parse for unreadable or malformed files and Invalid for unsupported
 * settings. The later tests put links, FIFOs, competing threads and killed processes in the way.
 * The file holds a refresh token, so modes and error texts are checked as well.
 */
#include "config/provider_config/provider_config.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config::provider_config {
namespace {

namespace fs = std::filesystem;
using Kind = ProviderConfigErrorKind;

// The shared sample. The expected file text in the first test and the hand-written file repeat
// these values, so change them together.
const ProviderConfig kConfig{.url = "https://cloud.quorval.test",
                             .refresh_token = "rt-secret-1",
                             .team_id = "team-1",
                             .actor_id = "actor-1"};

// Members are initialised in order: path is built from state, and state from the temporary home.
// Neither the folder nor the file exists when a test begins.
class ProviderConfigTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home;
  fs::path state = home.keshd_home() / "teams" / "team-1" / "state";
  fs::path path = state / "backend.toml";

  void write(const std::string& text) { test_files::write_file(path, text); }
};

TEST_F(ProviderConfigTest, WritesTheFixedTextOwnerOnlyAndCreatesTheFolders) {
  ASSERT_TRUE(ProviderConfig::write_backend_toml(path, kConfig));
  EXPECT_EQ(test_files::read_file(path),
            "kind = \"cloud_api\"\n"
            "\n"
            "[cloud_api]\n"
            "url = \"https://cloud.quorval.test\"\n"
            "refresh_token = \"rt-secret-1\"\n"
            "team_id = \"team-1\"\n"
            "actor_id = \"actor-1\"\n");
  EXPECT_EQ(test_files::mode_of(path), 0600u);
  // The state folder was created by the write itself, so its mode comes from there.
  EXPECT_EQ(test_files::mode_of(state), 0700u);
  // Only the file itself is left in its folder: no temporary file stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

TEST_F(ProviderConfigTest, ReplacingAReadableFileMakesItOwnerOnly) {
  write("old");
  // Starting from 0644 shows that the new file does not inherit the mode of the one it replaces.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(ProviderConfig::write_backend_toml(path, kConfig));
  EXPECT_EQ(test_files::mode_of(path), 0600u);
  EXPECT_EQ(ProviderConfig::load_from_path(path), kConfig);
}

TEST_F(ProviderConfigTest, ValuesComeBackExactlyAsWritten) {
  // The values cover what needs escaping in a TOML string: quotes, backslashes, a newline, a tab
  // and a control character. Empty strings, text outside ASCII and outer blanks must come back
  // unchanged, so nothing is trimmed.
  const std::vector<ProviderConfig> configs = {
      kConfig,
      {.url = "", .refresh_token = "", .team_id = "", .actor_id = ""},
      {.url = R"(https://x.test/a\b)", .refresh_token = R"(q"uo\"te\\)", .team_id = "t\"", .actor_id = "a\\"},
      {.url = "https://x.test",
       .refresh_token = "line\nbreak\ttab\x01",
       .team_id = "团队",
       .actor_id = " sp "},
  };
  for (const ProviderConfig& config : configs) {
    ASSERT_TRUE(ProviderConfig::write_backend_toml(path, config));
    auto loaded = ProviderConfig::load_from_path(path);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, config) << test_files::read_file(path);
  }
}

TEST_F(ProviderConfigTest, ReadsAHandWrittenFile) {
  // Written in two steps: the tables first, then the same text with the top-level keys in front.
  // read_file returns a finished string before the second write touches the file. Comments, single
  // quotes, another key order and unknown keys or tables are all accepted.
  write(
      "# written by hand\n"
      "[cloud_api]\n"
      "actor_id = \"actor-1\"  # the daemon's agent\n"
      "team_id = 'team-1'\n"
      "refresh_token = \"rt-secret-1\"\n"
      "url = \"https://cloud.quorval.test\"\n"
      "extra = [1, 2]\n"
      "[other]\n"
      "x = 1\n");
  // `kind` sits at the top: a TOML key after a table head belongs to the table.
  write("kind = \"cloud_api\"\nnote = true\n" + test_files::read_file(path));
  EXPECT_EQ(ProviderConfig::load_from_path(path), kConfig);
}

struct ErrorCase {
  const char* name;
  std::string text;
  Kind kind;
  std::string display;  // exact, or a prefix when it ends with "…"
};

TEST_F(ProviderConfigTest, RefusesWhatIsNoBackendConfiguration) {
  // A complete table, so that cases using it can fail only because of their `kind` line.
  const std::string table =
      "[cloud_api]\nurl = \"u\"\nrefresh_token = \"r\"\nteam_id = \"t\"\nactor_id = \"a\"\n";
  // The kind is compared exactly, without folding case or trimming. A wrong value is Invalid,
  // while a missing field, a duplicate key, broken syntax or a wrong type is Parse.
  const std::vector<ErrorCase> cases = {
      {"kind in another case", "kind = \"Cloud_API\"\n" + table, Kind::Invalid,
       "provider config error: unsupported backend kind: Cloud_API"},
      {"kind with blanks", "kind = \" cloud_api\"\n" + table, Kind::Invalid,
       "provider config error: unsupported backend kind:  cloud_api"},
      {"no table", "kind = \"cloud_api\"\n", Kind::Invalid,
       "provider config error: [cloud_api] section is required when kind = \"cloud_api\""},
      {"no kind", table, Kind::Parse, "parse backend.toml: missing field `kind`…"},
      {"no actor_id",
       "kind = \"cloud_api\"\n[cloud_api]\nurl = \"u\"\nrefresh_token = \"r\"\nteam_id = \"t\"\n",
       Kind::Parse, "parse backend.toml: missing field `actor_id`…"},
      {"kind twice", "kind = \"cloud_api\"\nkind = \"cloud_api\"\n" + table, Kind::Parse,
       "parse backend.toml: …"},
      {"broken", "kind = \"cloud_api\n", Kind::Parse, "parse backend.toml: …"},
      {"table of the wrong type", "kind = \"cloud_api\"\ncloud_api = 1\n", Kind::Parse,
       "parse backend.toml: invalid type: integer `1`, expected struct CloudApiConfig…"},
  };
  for (const ErrorCase& c : cases) {
    write(c.text);
    auto loaded = ProviderConfig::load_from_path(path);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.name;
    const std::string display = loaded.error().display();
    if (c.display.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured and not assumed to be
      // 1.
      const std::string prefix = c.display.substr(0, c.display.size() - std::string("…").size());
      EXPECT_TRUE(display.starts_with(prefix)) << c.name << ": " << display;
    } else {
      EXPECT_EQ(display, c.display) << c.name;
    }
  }
}

TEST_F(ProviderConfigTest, AParseErrorNeverShowsTheRefreshTokenItFound) {
  // The token is an unquoted number, which makes it a type error. Such messages can quote the
  // value, as "integer `1`" in the test above does.
  write(
      "kind = \"cloud_api\"\n[cloud_api]\nurl = \"u\"\nrefresh_token = 987654321\nteam_id = \"t\"\n"
      "actor_id = \"a\"\n");
  auto loaded = ProviderConfig::load_from_path(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, Kind::Parse);
  EXPECT_NE(loaded.error().display().find("invalid type: integer, expected a string"), std::string::npos)
      << loaded.error().display();
  // For this field the type may be named but not the value.
  EXPECT_EQ(loaded.error().display().find("987654321"), std::string::npos) << loaded.error().display();
}

TEST_F(ProviderConfigTest, HostileFilesReadAsErrorsWithoutWaiting) {
  fs::create_directories(state);
  // The link's target is a valid file, so that case can fail only because the path is a link.
  const fs::path real = state / "real.toml";
  ASSERT_TRUE(ProviderConfig::write_backend_toml(real, kConfig));

  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string display;
  };
  // A FIFO without a writer would block an ordinary open for reading, so this case would hang if
  // the loader waited.
  const std::vector<Case> cases = {
      {"nothing", [] {}, "No such file or directory (os error 2)"},
      {"a folder", [&] { fs::create_directory(path); }, "Is a directory (os error 21)"},
      {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a good file", [&] { fs::create_symlink(real, path); },
       "Too many levels of symbolic links (os error 40)"},
      {"a huge file",
       [&] {
         write("");
         // Extending an empty file needs hardly any disk space on file systems with sparse files.
         // The ull suffix matters: 2 * 1024 * 1024 * 1024 is 2147483648, one more than a 32-bit
         // int holds.
         fs::resize_file(path, 2ull * 1024 * 1024 * 1024);
       },
       "file is larger than the size limit"},
      {"not UTF-8", [&] { write("kind = \"cloud_api\xff\"\n"); }, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case planted, folder or file. For a link it removes the link and
    // not real.toml.
    fs::remove_all(path);
    c.plant();
    auto loaded = ProviderConfig::load_from_path(path);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind, Kind::Io) << c.name;
    EXPECT_EQ(loaded.error().display(), c.display) << c.name;
  }
}

TEST_F(ProviderConfigTest, WritingOverALinkReplacesTheLinkNotItsTarget) {
  fs::create_directories(state);
  const fs::path elsewhere = home.home() / "elsewhere.txt";
  test_files::write_file(elsewhere, "not yours");
  fs::create_symlink(elsewhere, path);
  // Writing through the link would overwrite elsewhere.txt; replacing the name leaves that file
  // alone.
  ASSERT_TRUE(ProviderConfig::write_backend_toml(path, kConfig));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(test_files::read_file(elsewhere), "not yours");
  EXPECT_EQ(ProviderConfig::load_from_path(path), kConfig);
}

TEST_F(ProviderConfigTest, AWriteThatCannotHappenIsAnIoErrorAndLeavesTheFile) {
  // The parent is a file.
  test_files::write_file(home.home() / "plain", "x");
  // "plain" is a file, so no folder can be made or opened below it.
  auto blocked = ProviderConfig::write_backend_toml(home.home() / "plain" / "backend.toml", kConfig);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, Kind::Io);
  EXPECT_EQ(blocked.error().display(), "Not a directory (os error 20)");

  // A folder stands where the file goes: the rename fails, nothing else changes.
  fs::create_directories(path / "inside");
  auto refused = ProviderConfig::write_backend_toml(path, kConfig);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Io);
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  // The blocking folder is the only entry, so a failed write removes its temporary file too.
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

TEST_F(ProviderConfigTest, ConcurrentWritersLeaveOneWholeFile) {
  std::vector<ProviderConfig> contents;
  for (int i = 0; i < 4; ++i) {
    ProviderConfig config = kConfig;
    // Each writer has its own number in the token, so a mixture of two writes would match none of
    // the four. The padding makes each file larger than 4 KiB.
    config.refresh_token = "rt-" + std::to_string(i) + std::string(4096, 'x');
    contents.push_back(config);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (const ProviderConfig& config : contents) {
    // config is copied into the thread; path and failures are shared by reference, and both
    // outlive the joins below.
    writers.emplace_back([&, config] {
      for (int round = 0; round < 50; ++round)
        if (!ProviderConfig::write_backend_toml(path, config)) ++failures;
    });
  }
  for (auto& writer : writers)
    writer.join();
  // None of the 200 writes may fail, so writers must not trip over each other's temporary files.
  EXPECT_EQ(failures.load(), 0);
  auto loaded = ProviderConfig::load_from_path(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // Any of the four may win, but the file has to equal one of them completely.
  EXPECT_NE(std::find(contents.begin(), contents.end(), *loaded), contents.end());
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

// A child process rewrites the file in a loop until it is killed.
TEST_F(ProviderConfigTest, AKilledWriteLeavesTheOldOrTheNewFile) {
  // Tokens of 64 KiB make each write take longer, which gives the kill a better chance of landing
  // inside one.
  ProviderConfig first = kConfig;
  ProviderConfig second = kConfig;
  first.refresh_token = "rt-first-" + std::string(64 * 1024, 'a');
  second.refresh_token = "rt-second-" + std::string(64 * 1024, 'b');
  // A valid file exists before the first round, so there is always an old content to fall back to.
  ASSERT_TRUE(ProviderConfig::write_backend_toml(path, first));

  // A fixed seed keeps a failure reproducible.
  std::mt19937 random(20250115);
  std::uniform_int_distribution<int> delay_us(0, 5'000);
  int seen_first = 0;
  int seen_second = 0;
  for (int round = 0; round < 60; ++round) {
    // The pipe lets the child say that it is up and writing, so the random delay is not used up by
    // its start.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // The loop has no exit, so the child never returns into the test framework and ends only by
      // the signal.
      for (bool announced = false;; announced = true) {
        (void)ProviderConfig::write_backend_toml(path, second);
        (void)ProviderConfig::write_backend_toml(path, first);
        // Sent once, after both contents have been written. The "!" uses the result of write,
        // since a cast to void alone does not silence every unused-result warning.
        if (!announced) (void)!::write(ready[1], "w", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has reported. The parent has closed its own write end, so if the
    // child died early the read returns 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    // The child must be gone before the file is read, or it could still be changing it. This also
    // leaves no zombie behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms that the child was ended by a signal and did not stop by itself.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto loaded = ProviderConfig::load_from_path(path);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().display();
    // Only a complete match counts. A truncated file would already fail to load, and a mixed one
    // ends in the last branch.
    if (*loaded == first) {
      ++seen_first;
    } else if (*loaded == second) {
      ++seen_second;
    } else {
      FAIL() << "round " << round << " left a file that is neither content";
    }
    EXPECT_EQ(test_files::mode_of(path), 0600u);
  }
  // Only the sum is checked, because which content a kill leaves depends on timing.
  EXPECT_GT(seen_first + seen_second, 0);
}

}  // namespace
}  // namespace keshd::config::provider_config
