/*
 * Checks how platform_uuid_from picks a value from a list of candidate paths: it goes through them
 * in order and returns the trimmed text of the first that has any, or nullopt.
 */
#include "platform/platform_uuid.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::platform {
namespace {

namespace fs = std::filesystem;
using test_files::write_file;

TEST(PlatformUuidTest, TakesTheFirstNonBlankFile) {
  quorval::testing::TempHome home_;
  const fs::path empty = home_.home() / "empty", blank = home_.home() / "blank", dmi = home_.home() / "dmi";
  write_file(empty, "");
  write_file(blank, " \n");
  write_file(dmi, " 4C4C4544-0042 \n");
  // The three candidates ahead of dmi give nothing and must not end the search; the spaces and
  // newline around the value are gone.
  EXPECT_EQ(platform_uuid_from({home_.home() / "missing", empty, blank, dmi}), "4C4C4544-0042");
  EXPECT_EQ(platform_uuid_from({empty, blank}), std::nullopt);
}

// A FIFO or a directory in place of a candidate is skipped without waiting.
TEST(PlatformUuidTest, SkipsWhatIsNotARegularFile) {
  quorval::testing::TempHome home_;
  const fs::path fifo = home_.home() / "fifo", dir = home_.home() / "dir", dmi = home_.home() / "dmi";
  // Nothing opens the other end, so a plain blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir);
  write_file(dmi, "4C4C4544-0042\n");
  EXPECT_EQ(platform_uuid_from({fifo, dir, dmi}), "4C4C4544-0042");
}

}  // namespace
}  // namespace keshd::platform
