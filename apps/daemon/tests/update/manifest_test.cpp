#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include "fakes/release_channel.hpp"
#include "quorval/testing/temp_home.hpp"
#include "update/channel.hpp"

namespace keshd::update {
namespace {

using update_tests::block_on;
using update_tests::ReleaseChannel;

TEST(PlatformKeyTest, NamesThisSystemAndProcessor) {
  EXPECT_EQ(platform_key(), "linux-x86_64");
}

TEST(ParseManifestTest, ReadsVersionAndPlatforms) {
  auto manifest = parse_manifest(R"({"version": "0.4.2", "extra": 1, "platforms": {
      "linux-x86_64": {"url": "https://r/x", "sha256": "ab", "size": 3, "note": "ignored"},
      "linux-x86_64": {"url": "https://r/y", "sha256": "cd", "size": 4}}})");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "0.4.2");
  ASSERT_EQ(manifest->platforms.size(), 1u);
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").url, "https://r/y");  // the last one counts
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").size, 4u);

  auto bare = parse_manifest(R"({"version": "1.0.0"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->platforms.empty());
}

TEST(ParseManifestTest, NamesWhatIsWrong) {
  EXPECT_EQ(parse_manifest(R"({"platforms": {}})").error(), "missing field `version` at line 1 column 17");
  EXPECT_FALSE(parse_manifest(R"({"version": "1", "platforms": {"k": {"url": "u", "sha256": "s"}}})"));
  EXPECT_FALSE(parse_manifest(R"({"version": 1})"));
  EXPECT_FALSE(parse_manifest("not json"));
}

TEST(FetchManifestTest, ReadsTheManifestUnderTheBase) {
  ReleaseChannel channel;
  channel.publish("0.4.2", "build");
  auto fetched = block_on(fetch_manifest(channel.base() + "/"));
  ASSERT_TRUE(fetched) << fetched.error().joined();
  EXPECT_EQ(fetched->url, channel.manifest_url());
  EXPECT_EQ(fetched->manifest.version, "0.4.2");
  const auto requests = channel.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "keshd/0.4.1-beta.135");
}

TEST(FetchManifestTest, ReportsWhereAndWhyItFailed) {
  ReleaseChannel channel;
  auto missing = block_on(fetch_manifest(channel.base()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain, (std::vector<std::string>{"fetch " + channel.manifest_url(),
                                                             "the server answered 404 Not Found"}));

  channel.set_manifest(R"({"platforms": {}})");
  auto unreadable = block_on(fetch_manifest(channel.base()));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "parse " + channel.manifest_url());
  EXPECT_EQ(unreadable.error().chain.back(), "missing field `version` at line 1 column 17");
}

TEST(FetchManifestTest, RefusesPlainHttpElsewhereWithoutARequest) {
  ReleaseChannel channel;
  channel.publish("0.4.2", "build");
  // The same server, but named so that the transport rule refuses it.
  const std::string shouting = "HTTP://127.0.0.1:" + std::to_string(channel.server().port()) + "/beta";
  auto refused = block_on(fetch_manifest(shouting));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to fetch " + shouting +
                                           "/keshd/latest.json: keshd updates are only fetched over https");
  EXPECT_TRUE(channel.server().requests().empty());
}

// A user part before the real host dodged the rule: "localhost:1" read as
// the host while the request went to the host after "@".
TEST(FetchManifestTest, RefusesAUserPartWithoutARequest) {
  ReleaseChannel channel;
  channel.publish("0.4.2", "build");
  const std::string port = std::to_string(channel.server().port());
  for (const std::string& base : {"http://localhost:1@127.0.0.1:" + port + "/beta",
                                  "https://user:hunter2@127.0.0.1:" + port + "/beta"}) {
    auto refused = block_on(fetch_manifest(base));
    ASSERT_FALSE(refused) << base;
    EXPECT_EQ(refused.error().message(),
              "refusing to fetch a keshd update from a URL with a user name or password");
  }
  EXPECT_TRUE(channel.server().requests().empty());

  quorval::testing::TempHome home;
  home.set_env("KESHD_UPDATE_BASE_URL", "http://localhost:1@127.0.0.2:8099");
  auto from_env = block_on(fetch_manifest(*channel_base()));
  ASSERT_FALSE(from_env);
  EXPECT_EQ(from_env.error().message(),
            "refusing to fetch a keshd update from a URL with a user name or password");
}

}  // namespace
}  // namespace keshd::update
