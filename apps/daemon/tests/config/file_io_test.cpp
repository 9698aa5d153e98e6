/*
 * Checks the two ways a settings file is read: file_io::read, which returns raw bytes, and
 * read_utf8_file, which also demands valid UTF-8. Both must report the same system error for a
 * path that is no regular file, and they part only over the encoding.
 */
#include "config/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "config/read_text.hpp"
#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config {
namespace {

namespace fs = std::filesystem;
using test_files::write_file;

// What a settings read meets where a file belongs: each is refused at once
// with the system's error, and a FIFO never blocks the reader.
TEST(FileIoTest, WhatIsNotARegularFileIsRefused) {
  quorval::testing::TempHome home;
  const fs::path dir = home.home();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::errc expected;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, std::errc::no_such_file_or_directory},
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, std::errc::is_a_directory},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    c.make(path);
    auto bytes = file_io::read(path);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), c.expected);
    auto text = read_utf8_file(path);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), c.expected);
  }
}

TEST(FileIoTest, TextMustBeUtf8) {
  quorval::testing::TempHome home;
  const fs::path path = home.home() / "daemon.toml";
  // The byte 0xff never occurs in UTF-8, so the raw read returns it untouched while the text read
  // fails.
  write_file(path, "name = \"\xff\"\n");
  EXPECT_EQ(file_io::read(path).value(), "name = \"\xff\"\n");
  EXPECT_EQ(read_utf8_file(path).error(), std::errc::illegal_byte_sequence);
}

}  // namespace
}  // namespace keshd::config
