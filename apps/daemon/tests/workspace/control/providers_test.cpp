#include "workspace/control/providers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fakes/files.hpp"
#include "quorval/records/json.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::workspace::control {
namespace {

namespace fs = std::filesystem;
namespace rec = quorval::records;
using Kind = WorkspaceControlError::Kind;

ProviderEntry entry_from(const char* json) {
  auto file = read_providers_text(std::string(R"({"provider":{"x":)") + json + "}}");
  EXPECT_TRUE(file.has_value()) << json;
  return file ? *file->provider.find("x") : ProviderEntry{};
}

ProviderAuthRequest request_from(const char* json) {
  auto request = read_provider_auth_request(json);
  EXPECT_TRUE(request.has_value()) << json;
  return request ? *request : ProviderAuthRequest{};
}

TEST(ProviderAuthenticated, OnlyAStringKeyWithTextCounts) {
  struct Case {
    const char* entry;
    bool authenticated;
  };
  const Case cases[] = {
      {R"({})", false},
      {R"({"options":{}})", false},
      {R"({"options":{"apiKey":""}})", false},
      {R"({"options":{"apiKey":"  \t\n"}})", false},
      {R"({"options":{"apiKey":"\u3000"}})", false},  // Unicode white space
      {R"({"options":{"apiKey":5}})", false},
      {R"({"options":{"apiKey":null}})", false},
      {R"({"options":{"apiKey":["k"]}})", false},
      {R"({"options":{"APIKEY":"k"}})", false},
      {R"({"options":{"apiKey":"k"}})", true},
      {R"({"options":{"apiKey":"  k  "}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(provider_entry_authenticated(entry_from(c.entry)), c.authenticated);
    EXPECT_EQ(provider_info("x", entry_from(c.entry)).authenticated, c.authenticated);
  }
}

TEST(ProviderInfoOfEntry, ShowsNamesUrlAndModelIdsButNoOptionValue) {
  struct Case {
    const char* entry;
    const char* info;
  };
  const Case cases[] = {
      {R"({})", R"({"id":"x","display_name":"x","authenticated":false,"base_url":null,"models":[]})"},
      {R"({"name":""})", R"({"id":"x","display_name":"","authenticated":false,"base_url":null,"models":[]})"},
      {R"({"name":"Shown","options":{"baseURL":"http://h/v1","apiKey":"sk-1","org":"o"}})",
       R"({"id":"x","display_name":"Shown","authenticated":true,"base_url":"http://h/v1","models":[]})"},
      {R"({"options":{"baseURL":5}})",
       R"({"id":"x","display_name":"x","authenticated":false,"base_url":null,"models":[]})"},
      {R"({"models":{"m1":{"name":"M"},"m2":7}})",
       R"({"id":"x","display_name":"x","authenticated":false,"base_url":null,"models":["m1","m2"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(rec::to_json(provider_info("x", entry_from(c.entry))), c.info);
  }
}

TEST(BuildProviderEntry, AppliesARequestToTheStoredEntry) {
  struct Case {
    const char* name;
    const char* stored;  // null: no stored entry
    const char* request;
    const char* entry;  // the new entry as written; null: fails
  };
  const Case cases[] = {
      {"key only, new id", nullptr, R"({"api_key":"sk-1"})", R"({"options":{"apiKey":"sk-1"}})"},
      {"key kept with its spaces", nullptr, R"({"api_key":"  sk-1 "})",
       R"({"options":{"apiKey":"  sk-1 "}})"},
      {"base_url brings npm", nullptr, R"({"api_key":"k","base_url":"http://h"})",
       R"({"npm":"@ai-sdk/openai-compatible","options":{"apiKey":"k","baseURL":"http://h"}})"},
      {"display_name brings npm", nullptr, R"({"api_key":"k","display_name":"D"})",
       R"({"name":"D","npm":"@ai-sdk/openai-compatible","options":{"apiKey":"k"}})"},
      {"an existing npm stays", R"({"npm":"own","options":{"apiKey":"old"}})",
       R"({"api_key":"new","display_name":"D","base_url":"u"})",
       R"({"name":"D","npm":"own","options":{"apiKey":"new","baseURL":"u"}})"},
      {"blank key keeps the stored key and applies the rest",
       R"({"name":"Old","options":{"apiKey":"stored","baseURL":"old"},"models":{"a":{"name":"A"}}})",
       R"({"api_key":"  ","display_name":"New","base_url":"new","models":[{"model_id":"b"}]})",
       R"({"name":"New","npm":"@ai-sdk/openai-compatible","options":{"apiKey":"stored","baseURL":"new"},)"
       R"("models":{"a":{"name":"A"},"b":{"name":"b"}}})"},
      {"the stored baseURL and other options stay", R"({"options":{"baseURL":"u","org":"o","apiKey":"old"}})",
       R"({"api_key":"new"})", R"({"options":{"baseURL":"u","org":"o","apiKey":"new"}})"},
      {"a model replaces the stored one whole",
       R"({"options":{"apiKey":"k"},"models":{"m":{"name":"Old","x":1}}})",
       R"({"api_key":"","models":[{"model_id":"m","model_name":"New"}]})",
       R"({"options":{"apiKey":"k"},"models":{"m":{"name":"New"}}})"},
      {"the later of two models with one id wins", nullptr,
       R"({"api_key":"k","models":[{"model_id":"m","model_name":"1"},{"model_id":"m","model_name":"2"}]})",
       R"({"options":{"apiKey":"k"},"models":{"m":{"name":"2"}}})"},
      {"blank key, no stored entry", nullptr, R"({"api_key":" "})", nullptr},
      {"blank key, stored entry without key", R"({"name":"N"})", R"({"api_key":""})", nullptr},
      {"blank key, stored key blank", R"({"options":{"apiKey":"  "}})", R"({"api_key":""})", nullptr},
      {"blank key, stored key no string", R"({"options":{"apiKey":42}})", R"({"api_key":""})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProviderEntry> stored;
    if (c.stored != nullptr) stored = entry_from(c.stored);
    auto built = build_provider_entry(stored, request_from(c.request));
    if (c.entry == nullptr) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().kind(), Kind::InvalidInput);
      EXPECT_EQ(built.error().display(), "invalid input: api_key must not be empty");
    } else {
      ASSERT_TRUE(built.has_value()) << built.error().display();
      EXPECT_EQ(rec::to_json(*built), c.entry);
    }
  }
}

class DeviceProviders : public ::testing::Test {
 protected:
  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  fs::path file_ = layout_.home() / "teams" / "_unclaimed" / "state" / "providers.json";

  void write(const std::string& text) { test_files::write_file(file_, text); }
  std::string read() const { return test_files::read_file(file_); }
};

TEST_F(DeviceProviders, TheFileLiesInTheActiveTeamsState) {
  EXPECT_EQ(providers_file_path(layout_), file_);
  test_files::write_file(layout_.daemon_toml(), "active_team = \"team-7\"\n");
  EXPECT_EQ(providers_file_path(layout_), layout_.home() / "teams" / "team-7" / "state" / "providers.json");
}

TEST_F(DeviceProviders, PutCreatesTheFileAndKeepsEverythingElse) {
  ASSERT_TRUE(put_global_provider(layout_, "a", entry_from(R"({"options":{"apiKey":"k"}})")).has_value());
  EXPECT_EQ(read(),
            "{\n  \"provider\": {\n    \"a\": {\n      \"options\": {\n        \"apiKey\": \"k\"\n"
            "      }\n    }\n  }\n}\n");

  write(R"({"$schema":"s","provider":{"b":{"name":"B"},"c":{}},"model":"m"})");
  ASSERT_TRUE(put_global_provider(layout_, "b", entry_from(R"({"name":"B2"})")).has_value());
  ASSERT_TRUE(put_global_provider(layout_, "d", entry_from(R"({})")).has_value());
  auto document = rec::parse_json(read());
  ASSERT_TRUE(document.has_value());
  // An existing id keeps its place, a new one goes last; other members stay.
  EXPECT_EQ(rec::to_json(*document),
            R"({"$schema":"s","provider":{"b":{"name":"B2"},"c":{},"d":{}},"model":"m"})");

  write(R"({"other":1})");
  ASSERT_TRUE(put_global_provider(layout_, "a", entry_from(R"({})")).has_value());
  EXPECT_EQ(rec::to_json(*rec::parse_json(read())), R"({"other":1,"provider":{"a":{}}})");
}

TEST_F(DeviceProviders, PutRefusesAProviderMemberThatIsNoObject) {
  const std::string before = R"({"provider":["a"]})";
  write(before);
  auto put = put_global_provider(layout_, "a", ProviderEntry{});
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind(), Kind::Io);
  EXPECT_EQ(put.error().display(), "io error: parse: providers.json `provider` is not an object");
  EXPECT_EQ(read(), before);
}

TEST_F(DeviceProviders, AFileThatIsNoObjectIsRefusedByTheStoreAndLeftAsItIs) {
  // The configuration store loads objects only, so both changes fail at the
  // load and nothing is written.
  const std::string before = R"([1,2])";
  write(before);
  auto put = put_global_provider(layout_, "a", ProviderEntry{});
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind(), Kind::Io);
  EXPECT_EQ(put.error().display(),
            "io error: parse: invalid type: sequence, expected a map at line 1 column 0");
  auto removed = remove_global_provider(layout_, "a");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind(), Kind::Io);
  EXPECT_EQ(read(), before);
}

TEST_F(DeviceProviders, RemoveMovesTheLastEntryIntoTheGap) {
  write(R"({"provider":{"a":{},"b":{},"c":{},"d":{}},"z":0})");
  ASSERT_TRUE(remove_global_provider(layout_, "b").has_value());
  EXPECT_EQ(rec::to_json(*rec::parse_json(read())), R"({"provider":{"a":{},"d":{},"c":{}},"z":0})");
  ASSERT_TRUE(remove_global_provider(layout_, "c").has_value());
  EXPECT_EQ(rec::to_json(*rec::parse_json(read())), R"({"provider":{"a":{},"d":{}},"z":0})");
}

TEST_F(DeviceProviders, RemovingWhatIsNotThereWritesNothing) {
  const char* documents[] = {R"({"provider":{"a":{}}})", R"({"other":1})", R"({"provider":5})",
                             R"({"provider":{}})"};
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    write(document);
    struct stat before {};
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
    ASSERT_TRUE(remove_global_provider(layout_, "missing").has_value());
    struct stat after {};
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
    EXPECT_EQ(read(), document);
  }
  // No file at all: still nothing to write.
  fs::remove(file_);
  ASSERT_TRUE(remove_global_provider(layout_, "missing").has_value());
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(DeviceProviders, EveryWriteLeavesTheFileOwnerOnly) {
  write(R"({"provider":{"a":{"options":{"apiKey":"k"}}}})");
  test_files::set_mode(file_, 0644);
  ASSERT_TRUE(put_global_provider(layout_, "b", ProviderEntry{}).has_value());
  EXPECT_EQ(test_files::mode_of(file_), 0600u);

  test_files::set_mode(file_, 0666);
  ASSERT_TRUE(remove_global_provider(layout_, "a").has_value());
  EXPECT_EQ(test_files::mode_of(file_), 0600u);
}

TEST_F(DeviceProviders, ARepairedFileAndItsBackupAreOwnerOnly) {
  // A whole object followed by stray bytes (a torn or doubled write).
  const std::string torn = R"({"provider":{"a":{"options":{"apiKey":"k"}}}} {"prov)";
  write(torn);
  test_files::set_mode(file_, 0644);
  auto file = read_providers_file(layout_);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_TRUE(file->provider.contains("a"));
  const fs::path backup = file_.parent_path() / "providers.json.corrupt.bak";
  EXPECT_EQ(test_files::read_file(backup), torn);
  EXPECT_EQ(test_files::mode_of(backup), 0600u);
  EXPECT_EQ(test_files::mode_of(file_), 0600u);
}

TEST_F(DeviceProviders, ReadFailuresAreParseErrors) {
  struct Case {
    const char* document;
    const char* error;
  };
  const Case cases[] = {
      {R"({"provider":{"a":{"name":1}}})", "parse error: invalid type: integer, expected a string"},
      {R"({"provider":"x"})", "parse error: invalid type: string, expected a map"},
      {R"(not json)", "parse error: parse: expected ident at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    write(c.document);
    auto file = read_providers_file(layout_);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind(), Kind::Parse);
    EXPECT_EQ(file.error().display(), c.error);
    auto listed = device_providers(layout_);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), file.error());
  }
}

TEST_F(DeviceProviders, AMissingFileListsNothing) {
  auto listed = device_providers(layout_);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(DeviceProviders, PutDeviceProviderAuthBuildsFromTheDeviceEntry) {
  write(R"({"provider":{"a":{"name":"A","options":{"apiKey":"stored"},"extra":1}}})");
  auto outcome =
      put_device_provider_auth(layout_, "a", request_from(R"({"api_key":"","models":[{"model_id":"m"}]})"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, ApplyOutcome::RestartRequired);
  // The unknown member is gone with the rewrite.
  EXPECT_EQ(rec::to_json(*rec::parse_json(read())),
            R"({"provider":{"a":{"name":"A","options":{"apiKey":"stored"},"models":{"m":{"name":"m"}}}}})");

  auto refused = put_device_provider_auth(layout_, "b", request_from(R"({"api_key":"\t"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::InvalidInput);
  EXPECT_FALSE(rec::parse_json(read())->at("provider").contains("b"));

  auto listed = device_providers(layout_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(rec::to_json(listed->front()),
            R"({"id":"a","display_name":"A","authenticated":true,"base_url":null,"models":["m"]})");
}

class MergedProviders : public DeviceProviders {
 protected:
  void SetUp() override { fs::create_directories(workspace_); }
  fs::path workspace_ = temp_.home() / "project";
  fs::path workspace_file_ = workspace_ / "quorval.json";
};

TEST_F(MergedProviders, TheDeviceEntryWinsWhole) {
  test_files::write_file(
      workspace_file_, R"({"model":"x","provider":{"both":{"options":{"apiKey":"ws"}},"ws":{"name":"W"}}})");
  write(R"({"provider":{"both":{"name":"Device"},"dev":{}}})");
  auto merged = merged_provider_entries(layout_, workspace_);
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  EXPECT_EQ(rec::to_json(*merged), R"({"both":{"name":"Device"},"ws":{"name":"W"},"dev":{}})");
  EXPECT_FALSE(provider_entry_authenticated(*merged->find("both")));
}

TEST_F(MergedProviders, WithoutAWorkspaceFileOnlyTheDeviceCounts) {
  write(R"({"provider":{"dev":{}}})");
  auto merged = merged_provider_entries(layout_, workspace_);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(rec::to_json(*merged), R"({"dev":{}})");
  // A link to nothing cannot be examined either.
  fs::create_symlink(workspace_ / "nowhere.json", workspace_file_);
  EXPECT_TRUE(merged_provider_entries(layout_, workspace_).has_value());
}

TEST_F(MergedProviders, AWorkspaceFileThatCannotBeReadIsAnIoError) {
  fs::create_directory(workspace_file_);
  auto merged = merged_provider_entries(layout_, workspace_);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().display(), "io error: Is a directory (os error 21)");
  fs::remove(workspace_file_);

  // A FIFO is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo(workspace_file_.c_str(), 0600), 0);
  merged = merged_provider_entries(layout_, workspace_);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().display(), "io error: not a regular file");
  fs::remove(workspace_file_);

  // A huge file is not read into memory.
  { test_files::write_file(workspace_file_, "{}"); }
  fs::resize_file(workspace_file_, 65 * 1024 * 1024);
  merged = merged_provider_entries(layout_, workspace_);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().display(), "io error: file is larger than the size limit");
  fs::remove(workspace_file_);

  test_files::write_file(workspace_file_, "{\"provider\":{\"a\":{}}}\xff");
  merged = merged_provider_entries(layout_, workspace_);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().display(), "io error: stream did not contain valid UTF-8");
}

TEST_F(MergedProviders, AWorkspaceFileThatDoesNotReadIsAParseError) {
  test_files::write_file(workspace_file_, R"({"provider":{"a":{}},"provider":{}})");
  auto merged = merged_provider_entries(layout_, workspace_);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().kind(), Kind::Parse);
  EXPECT_EQ(merged.error().display(), "parse error: duplicate field `provider` at line 1 column 31");
}

TEST_F(MergedProviders, ADeviceFileThatDoesNotReadFailsTheMerge) {
  test_files::write_file(workspace_file_, R"({"provider":{"a":{}}})");
  write(R"({"provider":{"b":[]}})");
  auto merged = merged_provider_entries(layout_, workspace_);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().kind(), Kind::Parse);
}

}  // namespace
}  // namespace keshd::workspace::control
