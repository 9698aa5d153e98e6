// The commands that read daemon.toml, run as a user meets them, against a
// daemon.toml written to break its reader: nesting deep enough to overflow
// toml++'s recursion, non-ASCII characters toml++ cannot judge, a directory
// or a FIFO in place of the file. Each command answers with an error; none
// dies of a signal or waits forever.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::hostile_config_tests {
using namespace test_files;
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using quorval::testing::RunResult;

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += piece;
  return out;
}

struct Hostile {
  const char* name;
  std::string content;
  std::string error;  // the reader's message, without its position
};

const std::vector<Hostile>& hostile_files() {
  static const std::vector<Hostile> files = {
      {"table header of 20000 segments", "[" + repeat("a.", 20000) + "a]\n",
       "keys, tables and arrays nested deeper than 128 levels at line 1 column 257"},
      {"dotted key of 30000 segments", "log_level = \"info\"\n" + repeat("a.", 30000) + "a = 1\n",
       "keys, tables and arrays nested deeper than 128 levels at line 2 column 256"},
      {"U+028A", "\xca\x8a", "non-ASCII character outside a string or comment at line 1 column 1"},
      {"U+0385", "\xce\x85", "non-ASCII character outside a string or comment at line 1 column 1"},
      {"U+FEFA", "\xef\xbb\xba", "non-ASCII character outside a string or comment at line 1 column 1"},
      {"U+FE7F", "\xef\xb9\xbf", "non-ASCII character outside a string or comment at line 1 column 1"},
      {"after a line-ending backslash", "a = \"\"\"\\\n\xca\x8a\"\"\"\n",
       "non-ASCII character after a backslash in a multi-line string at line 2 column 1"},
  };
  return files;
}

class HostileConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skip the one-time removal of the old layout, which is not under test.
    write_file(home_.keshd_home() / "teams" / ".v1-purged", "v1 layout removed\n");
  }

  fs::path config_path() const { return home_.keshd_home() / "daemon.toml"; }

  static RunResult keshd(std::vector<std::string> args) {
    args.insert(args.begin(), KESHD_BINARY);
    quorval::testing::RunOptions options;
    options.timeout = std::chrono::seconds(20);
    return quorval::testing::run(args, options);
  }

  static void expect_config_error(const RunResult& ls, const std::string& message, const char* name) {
    EXPECT_EQ(ls.signal, 0) << name;
    EXPECT_EQ(ls.exit_code, 2) << name << ls.err;
    const Json envelope = Json::parse(ls.out, nullptr, false);
    ASSERT_FALSE(envelope.is_discarded()) << name << ls.out;
    EXPECT_EQ(envelope["error"]["code"], "config_error") << name;
    EXPECT_EQ(envelope["error"]["message"], message) << name;
  }

  quorval::testing::TempHome home_;
};

TEST_F(HostileConfigTest, StartListAndDoctorAnswerWithTheReadersError) {
  for (const Hostile& file : hostile_files()) {
    write_file(config_path(), file.content);
    const std::string parse_error = "parse " + config_path().string() + ": " + file.error;

    const RunResult start = keshd({"start"});
    EXPECT_EQ(start.signal, 0) << file.name;
    EXPECT_EQ(start.exit_code, 1) << file.name;
    EXPECT_EQ(start.err, "Error: config error: " + parse_error + "\n") << file.name;

    expect_config_error(keshd({"config", "ls"}), parse_error, file.name);

    const RunResult doctor = keshd({"doctor"});
    EXPECT_EQ(doctor.signal, 0) << file.name << doctor.err;
    EXPECT_FALSE(doctor.timed_out) << file.name;
  }
}
struct NotAFile {
  const char* name;
  void (*make)(const fs::path& path);
  const char* error;  // the system's text
};

// Every reader of daemon.toml goes through fileio's capped read of regular
// files: no wait on a FIFO, no endless read of a device, no 100 MB in memory.
TEST_F(HostileConfigTest, StartListAndDoctorRefuseWhatIsNotARegularFile) {
  const NotAFile cases[] = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Invalid argument (os error 22)"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "Invalid argument (os error 22)"},
      {"100 MB file",
       [](const fs::path& p) {
         write_file(p, "");
         fs::resize_file(p, 100 * 1024 * 1024);
       },
       "File too large (os error 27)"},
  };
  for (const NotAFile& c : cases) {
    fs::remove_all(config_path());
    c.make(config_path());
    const std::string read_error = "read " + config_path().string() + ": " + c.error;

    const RunResult start = keshd({"start"});
    EXPECT_FALSE(start.timed_out) << c.name;
    EXPECT_EQ(start.exit_code, 1) << c.name;
    EXPECT_EQ(start.err, "Error: config error: " + read_error + "\n") << c.name;

    expect_config_error(keshd({"config", "ls"}), read_error, c.name);

    const RunResult doctor = keshd({"doctor"});
    EXPECT_FALSE(doctor.timed_out) << c.name;
    EXPECT_EQ(doctor.signal, 0) << c.name << doctor.err;
  }
}

// The key became as many nested tables, and writing or reading them back
// overflowed the stack.
TEST_F(HostileConfigTest, SetRefusesAKeyDeeperThanTheReaderAcceptsAndLeavesTheFile) {
  write_file(config_path(), "[log]\nlevel = \"info\"\n");
  const std::string key = repeat("a.", 29999) + "a";
  const RunResult set = keshd({"config", "set", key, "1"});
  expect_config_error(set, "config key has more than 128 parts", "set");
  EXPECT_EQ(read_file(config_path()), "[log]\nlevel = \"info\"\n");
}

}  // namespace
}  // namespace keshd::hostile_config_tests
