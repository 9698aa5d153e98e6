#include "quorval/fileio/atomic.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "files.hpp"
#include "quorval/fileio/fault.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::fileio {
namespace {

namespace fs = std::filesystem;
using test::listing;
using test::mode_of;
using test::read_back;
using test::write_file;
using Names = std::vector<std::string>;

// How a replacement names its target: by path, or by name inside a folder
// held open (read-only, or O_PATH as a walk without read rights gives it).
enum class Form { Path, Folder, PathOnlyFolder };

// The form's name, for test names and failure messages.
void PrintTo(Form form, std::ostream* os) {
  switch (form) {
    case Form::Path:
      *os << "Path";
      return;
    case Form::Folder:
      *os << "Folder";
      return;
    case Form::PathOnlyFolder:
      *os << "PathOnlyFolder";
      return;
  }
}

class AtomicFixture {
 protected:
  quorval::testing::TempHome home_;
  fs::path dir_ = home_.home() / "state";
  fs::path target_ = dir_ / "target.toml";
};

// What holds for both forms.
class AtomicTest : public AtomicFixture, public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override { fs::create_directories(dir_); }

  // The folder is opened here, outside the library, so the failure seam
  // counts the replacement's own calls only.
  std::expected<void, std::error_code> replace(std::string_view bytes, const AtomicOptions& options = {}) {
    if (GetParam() == Form::Path) return replace_file(target_, bytes, options);
    const int flags = (GetParam() == Form::PathOnlyFolder ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC;
    const UniqueFd dir(::open(dir_.c_str(), flags));
    if (!dir) return std::unexpected(std::error_code(errno, std::system_category()));
    return replace_file_at(dir.get(), target_.filename(), bytes, options);
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, AtomicTest, ::testing::Values(Form::Path, Form::Folder, Form::PathOnlyFolder),
                         ::testing::PrintToStringParamName());

// What only the path form offers.
class AtomicPathTest : public AtomicFixture, public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
};

// The mode a write leaves, for each kind of caller, under a strict and an
// open umask alike: fchmod sets the bits exactly, unless the caller asks
// for the umask to take its part as open would.
TEST_P(AtomicTest, ModesAreExactWhateverTheUmask) {
  struct Case {
    std::string name;
    std::optional<mode_t> existing;  // the target's mode before, when it exists
    AtomicOptions options;
    mode_t expected;
    bool less_umask = false;  // `expected` less the umask
  };
  const std::vector<Case> cases = {
      {"new file, default", std::nullopt, {}, 0600},
      {"new file, given mode", std::nullopt, {.mode = 0644}, 0644},
      {"new file, read-only mode", std::nullopt, {.mode = 0400}, 0400},
      {"existing 0644, default", 0644, {}, 0600},
      {"existing 0644, kept", 0644, {.keep_existing_mode = true}, 0644},
      {"existing 0640, kept over a given mode", 0640, {.mode = 0600, .keep_existing_mode = true}, 0640},
      {"new file, kept asks for the given mode",
       std::nullopt,
       {.mode = 0640, .keep_existing_mode = true},
       0640},
      {"existing 0666, exact mode", 0666, {.mode = 0604}, 0604},
      {"new file, umask applies", std::nullopt, {.mode = 0666, .umask_applies = true}, 0666, true},
      {"existing 0640, umask applies", 0640, {.mode = 0666, .umask_applies = true}, 0666, true},
      {"existing 0640, kept whole though the umask applies",
       0640,
       {.mode = 0666, .keep_existing_mode = true, .umask_applies = true},
       0640},
      {"new file, kept asks for the given mode less the umask",
       std::nullopt,
       {.mode = 0666, .keep_existing_mode = true, .umask_applies = true},
       0666,
       true},
  };
  for (const mode_t mask : {mode_t{077}, mode_t{000}, mode_t{0277}}) {
    const test::ScopedUmask umask(mask);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", umask 0" + std::to_string(mask));
      fs::remove(target_);
      if (c.existing) write_file(target_, "old", *c.existing);
      ASSERT_TRUE(replace("new", c.options).has_value());
      EXPECT_EQ(read_back(target_), "new");
      EXPECT_EQ(mode_of(target_), c.less_umask ? c.expected & ~mask : c.expected);
      EXPECT_EQ(listing(dir_), Names{"target.toml"});
    }
  }
}

TEST_P(AtomicTest, EmptyAndLargeContentArriveWhole) {
  for (const std::string& content : {std::string(), std::string(3 << 20, 'x')}) {
    ASSERT_TRUE(replace(content).has_value());
    EXPECT_EQ(read_back(target_), content);
  }
}

TEST_P(AtomicTest, FinalLinkIsReplacedAndItsTargetLeftAlone) {
  const fs::path real = dir_ / "real.toml";
  write_file(real, "old", 0640);
  fs::create_symlink(real, target_);
  ASSERT_TRUE(replace("new", {.keep_existing_mode = true}).has_value());
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(read_back(target_), "new");
  EXPECT_EQ(mode_of(target_), 0640u);  // learnt through the link
  EXPECT_EQ(read_back(real), "old");
}

TEST_F(AtomicPathTest, MissingFolderFailsAndCreatesNothing) {
  auto written = replace_file(dir_ / "absent" / "file", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(listing(dir_), Names{});
}

TEST_P(AtomicTest, FolderInTheTargetsPlaceStaysAndNoTemporaryIsLeft) {
  fs::create_directories(target_ / "inside");
  ASSERT_FALSE(replace("x").has_value());
  EXPECT_TRUE(fs::is_directory(target_ / "inside"));
  EXPECT_EQ(listing(dir_), Names{"target.toml"});
}

TEST_F(AtomicPathTest, GivenTemporaryNameIsUsedAndGone) {
  const fs::path temp = dir_ / "target.toml.42.7.tmp";
  ASSERT_TRUE(replace_file(target_, "new", {.temp_path = temp}).has_value());
  EXPECT_EQ(read_back(target_), "new");
  EXPECT_EQ(listing(dir_), Names{"target.toml"});
}

// O_EXCL|O_NOFOLLOW: neither a file nor a planted link at the temporary name
// is ever written through.
TEST_F(AtomicPathTest, TakenTemporaryNameFailsAndTouchesNothing) {
  const fs::path elsewhere = home_.home() / "elsewhere";
  write_file(elsewhere, "precious");
  write_file(target_, "old");
  const fs::path file_temp = dir_ / "file.tmp";
  write_file(file_temp, "someone's");
  const fs::path link_temp = dir_ / "link.tmp";
  fs::create_symlink(elsewhere, link_temp);
  for (const fs::path& temp : {file_temp, link_temp}) {
    SCOPED_TRACE(temp.filename().string());
    auto written = replace_file(target_, "new", {.temp_path = temp});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), std::errc::file_exists);
  }
  EXPECT_EQ(read_back(target_), "old");
  EXPECT_EQ(read_back(file_temp), "someone's");
  EXPECT_EQ(read_back(elsewhere), "precious");
}

TEST_P(AtomicTest, RandomTemporaryNamesSitBesideTheTarget) {
  // A writer killed mid-write leaves its temporary file; the next one picks
  // another name and is not stopped by it.
  write_file(dir_ / "target.toml.tmp-leftover0000", "partial");
  ASSERT_TRUE(replace("new").has_value());
  EXPECT_EQ(listing(dir_), (Names{"target.toml", "target.toml.tmp-leftover0000"}));
}

// Every step that can fail before the rename leaves the target as it was and
// no temporary file; the folder's fsync after the rename is best effort.
TEST_P(AtomicTest, EveryFailingStepLeavesTheTargetIntact) {
  using fault::Call;
  struct Step {
    std::string name;
    Call call;
    unsigned nth;
    int error;
    bool write_fails;
  };
  const std::vector<Step> steps = {
      {"create the temporary file", Call::Open, 1, EACCES, true},
      {"set its mode", Call::Fchmod, 1, EPERM, true},
      {"write", Call::Write, 1, ENOSPC, true},
      {"fsync the file", Call::Fsync, 1, EIO, true},
      {"close", Call::Close, 1, EDQUOT, true},
      {"rename", Call::Rename, 1, EXDEV, true},
      {"open the folder", Call::Open, 2, EACCES, false},
      {"fsync the folder", Call::Fsync, 2, EINVAL, false},
  };
  for (const bool existed : {true, false}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name + (existed ? ", over a file" : ", new file"));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      if (existed) write_file(target_, "old", 0644);
      const fault::ScopedFault fault(step.call, step.error, step.nth);
      auto written = replace("new", {.keep_existing_mode = true});
      EXPECT_TRUE(fault.fired()) << "the step was never reached";
      if (step.write_fails) {
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), std::error_code(step.error, std::system_category()));
        if (existed) {
          EXPECT_EQ(read_back(target_), "old");
          EXPECT_EQ(mode_of(target_), 0644u);
          EXPECT_EQ(listing(dir_), Names{"target.toml"});
        } else {
          EXPECT_EQ(listing(dir_), Names{});
        }
      } else {
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(read_back(target_), "new");
        EXPECT_EQ(listing(dir_), Names{"target.toml"});
      }
    }
  }
}

TEST_P(AtomicTest, InterruptedStepsAreRetried) {
  for (const fault::Call call : {fault::Call::Open, fault::Call::Fchmod, fault::Call::Write,
                                 fault::Call::Fsync, fault::Call::Close, fault::Call::Rename}) {
    SCOPED_TRACE(static_cast<int>(call));
    write_file(target_, "old");
    const fault::ScopedFault fault(call, EINTR);
    ASSERT_TRUE(replace("new").has_value());
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(read_back(target_), "new");
    EXPECT_EQ(listing(dir_), Names{"target.toml"});
  }
}

// Two threads replacing the same file while a third reads it: every read
// sees one whole content, and no temporary file is left.
TEST_P(AtomicTest, ConcurrentWritersNeverTearTheFile) {
  const std::string first(300 * 1024, 'a');
  const std::string second(200 * 1024, 'b');
  ASSERT_TRUE(replace(first).has_value());
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing.load()) {
      auto content = read_file(target_);
      if (!content || (*content != first && *content != second)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (const std::string* content : {&first, &second}) {
    writers.emplace_back([&, content] {
      for (int i = 0; i < 150; ++i) {
        if (!replace(*content)) ++failures;
      }
    });
  }
  for (std::thread& writer : writers)
    writer.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(listing(dir_), Names{"target.toml"});
}

// The folder held open is where the file lands, whatever has been done to
// its path since: moved away, and a link to elsewhere put in its place.
TEST_F(AtomicPathTest, ReplaceAtWritesIntoTheFolderHeldEvenAfterItMoved) {
  const fs::path elsewhere = home_.home() / "elsewhere";
  fs::create_directories(elsewhere);
  const UniqueFd dir(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  fs::rename(dir_, home_.home() / "moved");
  fs::create_directory_symlink(elsewhere, dir_);
  ASSERT_TRUE(replace_file_at(dir.get(), "target.toml", "new").has_value());
  EXPECT_EQ(read_back(home_.home() / "moved" / "target.toml"), "new");
  EXPECT_EQ(listing(elsewhere), Names{});
}

TEST_F(AtomicPathTest, ReplaceAtTakesNoTemporaryName) {
  const UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  auto written = replace_file_at(dir.get(), "target.toml", "new", {.temp_path = dir_ / "mine.tmp"});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::invalid_argument);
  EXPECT_EQ(listing(dir_), Names{});
}

}  // namespace
}  // namespace quorval::fileio
