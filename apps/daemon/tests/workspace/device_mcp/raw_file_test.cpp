// The device file read and written as a whole: what reads as empty, what a
// write leaves on disk, and that nothing found at the file's place can make
// a read hang or a write go elsewhere.

#include "workspace/device_mcp/raw_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "workspace/device_mcp/device_home.hpp"
#include "workspace/device_mcp/device_mcp.hpp"

namespace keshd::workspace::device_mcp {
namespace {

namespace fs = std::filesystem;
using quorval::records::JsonValue;
using testing::DeviceHome;
using Kind = control::WorkspaceControlError::Kind;

// A missing file, broken text and JSON of another kind give the same empty object, so a caller of
// read_raw cannot tell them apart.
TEST(DeviceMcpReadRaw, AnythingButAJsonObjectReadsAsEmpty) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
  };
  const Case cases[] = {
      {"no file", nullptr}, {"empty", ""},       {"not JSON", "{mcp:"},
      {"an array", "[{}]"}, {"a text", "\"x\""}, {"trailing bytes", "{} {}"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so the "no file" case cannot find text from another one.
    DeviceHome home;
    if (c.text != nullptr) home.write(c.text);
    EXPECT_EQ(read_raw(home.layout()), JsonValue::object());
  }
}

// "z" comes first with 1 and again at the end with 4. The result keeps its first position but
// takes the later value; "y" before "b" shows that nested keys are not sorted either.
TEST(DeviceMcpReadRaw, AnObjectKeepsItsOrderAndTheLaterOfRepeatedKeys) {
  DeviceHome home;
  home.write(R"({"z": 1, "a": {"y": 2, "b": 3}, "z": 4})");
  EXPECT_EQ(quorval::records::to_json(read_raw(home.layout())), R"({"z":4,"a":{"y":2,"b":3}})");
}

// Puts something other than an ordinary device file at the file's path. Each test then checks that
// reading gives an empty object and what ensure_device_mcp leaves there.
class HostileDeviceFile : public ::testing::Test {
 protected:
  // A file that must not be read through the link, nor changed by a write.
  void SetUp() override {
    outside_ = home.env().home() / "elsewhere.json";
    test_files::write_file(outside_, kOutsideText);
    // The tests create links and FIFOs with calls that do not make parent directories.
    fs::create_directories(home.file().parent_path());
  }

  // A server that would load without trouble, so following the link would show as "planted" in the
  // results.
  static constexpr const char* kOutsideText =
      R"({"mcp": {"planted": {"type": "local", "command": ["evil"]}}})";
  DeviceHome home;
  fs::path outside_;
};

TEST_F(HostileDeviceFile, ALinkIsNotFollowedAndIsReplacedByAFileOfOurOwn) {
  fs::create_symlink(outside_, home.file());
  EXPECT_EQ(read_raw(home.layout()), JsonValue::object());
  EXPECT_TRUE(load_device_mcp(home.layout()).empty());

  auto changed = ensure_device_mcp(home.layout(), home.lookup());
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  // Checked before the file is read again, because home.json() may itself follow a link.
  EXPECT_FALSE(fs::is_symlink(home.file()));
  EXPECT_FALSE(home.json()["mcp"].contains("planted"));
  // The write replaced the link and did not go through it into the target.
  EXPECT_EQ(test_files::read_file(outside_), kOutsideText);
}

// A plain blocking open of a FIFO for reading waits until someone opens it for writing. No one
// does here, so such a read would hang the test instead of failing it.
TEST_F(HostileDeviceFile, AFifoReadsAsEmptyWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo(home.file().c_str(), 0600), 0);
  EXPECT_EQ(read_raw(home.layout()), JsonValue::object());
  EXPECT_TRUE(load_device_mcp(home.layout()).empty());
  auto changed = ensure_device_mcp(home.layout(), home.lookup());
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_TRUE(fs::is_regular_file(home.file()));
}

// Reading treats the directory like a missing file, but the write cannot take its place. The error
// is returned and the contents stay.
TEST_F(HostileDeviceFile, ADirectoryReadsAsEmptyAndIsNotReplaced) {
  fs::create_directories(home.file() / "inside");
  EXPECT_EQ(read_raw(home.layout()), JsonValue::object());
  auto changed = ensure_device_mcp(home.layout(), home.lookup());
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind(), Kind::Io);
  EXPECT_TRUE(fs::is_directory(home.file() / "inside"));
}

TEST_F(HostileDeviceFile, AHugeFileIsNotReadAndIsReplaced) {
  {
    // A valid object with a long member, well past any real device file.
    std::string text = R"({"mcp": {}, "padding": ")";
    // The text is valid JSON, so the empty result below must come from its size and not from a
    // parse error.
    text.append(8 * 1024 * 1024, 'x');
    text += "\"}";
    home.write(text);
  }
  EXPECT_EQ(read_raw(home.layout()), JsonValue::object());
  auto changed = ensure_device_mcp(home.layout(), home.lookup());
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(home.json().contains("padding"));
  // Small enough to show that a fresh file was written and none of the 8 MiB was carried over.
  EXPECT_LT(fs::file_size(home.file()), 4096u);
}

TEST(DeviceMcpWriteRaw, WritesPrettyOwnerOnlyWithNoFinalLineBreak) {
  DeviceHome home;
  // The home does not exist yet: it is made owner-only.
  ASSERT_FALSE(fs::exists(home.layout().home()));
  // The keys are out of alphabetical order to show that they are not sorted. The bare {} becomes
  // null, unlike the explicit empty array.
  const JsonValue object = {{"b", {{"env", {{"TOKEN", "s3cret"}}}}}, {"a", JsonValue::array()}, {"c", {}}};
  ASSERT_TRUE(write_raw(home.layout(), object).has_value());
  EXPECT_EQ(home.text(),
            "{\n  \"b\": {\n    \"env\": {\n      \"TOKEN\": \"s3cret\"\n    }\n  },\n  \"a\": [],\n"
            "  \"c\": null\n}");
  EXPECT_EQ(test_files::mode_of(home.file()), 0600u);
  // 077 covers the group's and others' permission bits, and none of them may be set.
  EXPECT_EQ(test_files::mode_of(home.layout().home()) & 077, 0u);
  // No temporary file is left beside it.
  EXPECT_EQ(test_files::listing(home.layout().home()), "mcp.json");
}

TEST(DeviceMcpWriteRaw, AFileOthersCouldReadBecomesOwnerOnly) {
  DeviceHome home;
  home.write("{}");
  // The write must not take over the mode of the file it replaces: 0644 becomes 0600.
  test_files::set_mode(home.file(), 0644);
  ASSERT_TRUE(write_raw(home.layout(), {{"mcp", JsonValue::object()}}).has_value());
  EXPECT_EQ(test_files::mode_of(home.file()), 0600u);
}

TEST(DeviceMcpWriteRaw, AHomeThatCannotBeMadeIsAnIoError) {
  DeviceHome home;
  // A regular file at the home's path keeps the directory from being created.
  test_files::write_file(home.layout().home(), "a file where the home should be");
  auto written = write_raw(home.layout(), JsonValue::object());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), Kind::Io);
  EXPECT_NE(written.error().display().find("io error: "), std::string::npos);
}

}  // namespace
}  // namespace keshd::workspace::device_mcp
