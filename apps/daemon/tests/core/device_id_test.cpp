/*
 * Exercises compute_device_id with a Sources value that gives an override text, the path of the id
 * file and a function for the platform UUID. The expectations fix an order of preference: a usable
 * override, then the text stored in the file, then an id derived from the platform UUID, then a
 * random one. Derived and random ids are written to the file, so a later call finds them there.
 * The tests read, remove or replace that file between calls to tell these paths apart.
 */
#include "core/device_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::device_id {
namespace {

namespace fs = std::filesystem;
using test_files::mode_of;
using test_files::read_file;
using test_files::write_file;

// regex_match must cover the whole text, so stray blanks, a line end or an upper-case digit all
// make this false.
bool is_lower_hyphenated_uuid(const std::string& text) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

// GoogleTest constructs a new fixture for each test, so every test starts with its own home_.
class DeviceIdTest : public ::testing::Test {
 protected:
  fs::path id_file() const { return home_.keshd_home() / "device-id"; }

  // Sources whose platform UUID is the given text.
  Sources sources_with_machine(const std::string& machine_id) const {
    // The lambda keeps its own copy of machine_id, so the Sources may outlive the argument.
    // env_override stays at its default, and a test that wants an override sets it afterwards.
    return Sources{.id_file = id_file(),
                   .platform_uuid = [machine_id] { return std::optional<std::string>(machine_id); }};
  }

  quorval::testing::TempHome home_;
};

// Checked against an independent version-5 implementation (Python's uuid.uuid5).
TEST_F(DeviceIdTest, NameBasedIdIsTheVersionFiveUuidOfThePlatformName) {
  // The expected texts are literals so that a change to the hashing shows up here: it would give a
  // machine without a stored id a new identity. The 5 that opens the third group, 5401, is the
  // UUID version.
  EXPECT_EQ(name_based_id("0123456789abcdef0123456789abcdef"), "df851f02-296f-5401-b208-deba2a461e06");
  // The platform's text is used as it is, upper case included.
  EXPECT_EQ(name_based_id("4C4C4544-0042-3510-8052-B7C04F4E4E32"), "c1b23f7c-5abe-5657-a30f-a16085958772");
}

TEST_F(DeviceIdTest, OverrideIsTrimmedAndTouchesNoFile) {
  // The stored id differs from the override, so the result shows which source won, and the
  // unchanged file shows that the override was not saved.
  write_file(id_file(), "stored-id");
  Sources sources = sources_with_machine("0123456789abcdef0123456789abcdef");
  sources.env_override = "  my-device \n";
  EXPECT_EQ(compute_device_id(sources), "my-device");
  EXPECT_EQ(read_file(id_file()), "stored-id");
}

TEST_F(DeviceIdTest, BlankOrInvalidOverrideIsIgnored) {
  // The byte 0xff never occurs in UTF-8, so the last value is refused as text although it is not
  // blank.
  for (const std::string value : {"   ", "", "dev\xff"}) {
    write_file(id_file(), "stored-id\n");
    Sources sources = sources_with_machine("0123456789abcdef0123456789abcdef");
    sources.env_override = value;
    // The file ends in a line end and the result does not, so the stored text is trimmed on
    // reading.
    EXPECT_EQ(compute_device_id(sources), "stored-id") << value;
  }
}

TEST_F(DeviceIdTest, StoredIdWinsOverThePlatform) {
  write_file(id_file(), "  kept-from-before\n");
  EXPECT_EQ(compute_device_id(sources_with_machine("0123456789abcdef0123456789abcdef")), "kept-from-before");
  // Trimming applies to the returned value only; a file that already holds an id is not rewritten.
  EXPECT_EQ(read_file(id_file()), "  kept-from-before\n");
}

TEST_F(DeviceIdTest, DerivesFromTheMachineAndStoresIt) {
  const std::string first = compute_device_id(sources_with_machine("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(first, "df851f02-296f-5401-b208-deba2a461e06");
  EXPECT_EQ(read_file(id_file()), first);  // no line end

  // Deleting the file derives the same identifier again; another machine differs.
  fs::remove(id_file());
  // The file has to go first: with it in place the stored id would be returned, and the comparison
  // would say nothing about derivation.
  EXPECT_EQ(compute_device_id(sources_with_machine("0123456789abcdef0123456789abcdef")), first);
  fs::remove(id_file());
  EXPECT_NE(compute_device_id(sources_with_machine("fedcba9876543210fedcba9876543210")), first);
}

TEST_F(DeviceIdTest, AStoredIdIsReadableByAllAndAnExistingFileKeepsItsMode) {
  const Sources sources = sources_with_machine("0123456789abcdef0123456789abcdef");
  compute_device_id(sources);
  EXPECT_EQ(mode_of(id_file()), 0644u);

  // A blank file is rewritten in place of itself, keeping the bits it had.
  write_file(id_file(), " \n");
  // These bits differ from the 0644 a new file gets, so the last check can tell a rewrite in place
  // from a file made afresh.
  fs::permissions(id_file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(compute_device_id(sources), "df851f02-296f-5401-b208-deba2a461e06");
  EXPECT_EQ(read_file(id_file()), "df851f02-296f-5401-b208-deba2a461e06");
  EXPECT_EQ(mode_of(id_file()), 0600u);
}

// What is not a regular file holds no identifier and never blocks the read:
// the derived one is returned, and stored where the entry can be replaced.
TEST_F(DeviceIdTest, WhatIsNotARegularFileHoldsNoId) {
  struct Case {
    const char* name;
    // ASSERT_EQ needs a function returning void, and its failure leaves only this function, not
    // the test around it.
    std::function<void(const fs::path&)> make;
    // Whether the derived id is expected to end up at the path, or the entry to stay as it was.
    bool stored;
  };
  // A regular file can take the place of a FIFO but not of a directory that has an entry, which is
  // why the second case creates "inside".
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }, false},
  };
  const std::string derived = "df851f02-296f-5401-b208-deba2a461e06";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, be it a file or a directory tree. The parent is then made
    // again because mkfifo does not create it.
    fs::remove_all(id_file());
    fs::create_directories(id_file().parent_path());
    c.make(id_file());
    EXPECT_EQ(compute_device_id(sources_with_machine("0123456789abcdef0123456789abcdef")), derived);
    if (c.stored) {
      // symlink_status looks at the entry itself, so a link to a regular file would not pass.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(id_file())));
      EXPECT_EQ(read_file(id_file()), derived);
    } else {
      EXPECT_TRUE(fs::is_directory(id_file()));
    }
  }
}

TEST_F(DeviceIdTest, NoPlatformUuidInventsOneAndKeepsIt) {
  const Sources sources{.id_file = id_file(), .platform_uuid = [] { return std::optional<std::string>(); }};
  const std::string invented = compute_device_id(sources);
  EXPECT_TRUE(is_lower_hyphenated_uuid(invented)) << invented;
  // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen come
  // before it.
  EXPECT_EQ(invented[14], '4');  // random, version 4
  // A random id would differ on each call, so an equal one can only have come from the file.
  EXPECT_EQ(compute_device_id(sources), invented);
  fs::remove(id_file());
  EXPECT_NE(compute_device_id(sources), invented);
}

TEST_F(DeviceIdTest, UnwritableFileStillGivesAnId) {
  // With a regular file at the home's own path nothing can be created below it, so storing must
  // fail. The caller still gets the derived id, not an error.
  write_file(home_.keshd_home(), "a file where the home should be");
  const Sources sources{.id_file = id_file(),
                        .platform_uuid = [] { return std::optional<std::string>("abc"); }};
  EXPECT_EQ(compute_device_id(sources), name_based_id("abc"));
}

}  // namespace
}  // namespace keshd::device_id
