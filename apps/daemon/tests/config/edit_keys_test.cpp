// Dotted keys: their parts and which of them name credentials.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/edit/keys.hpp"

namespace keshd::config::edit {
namespace {

TEST(EditKeys, EmptyPartsAreDropped) {
  // Spaces are not trimmed, so " a . b " yields parts that still contain them.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a.b", {"a", "b"}},         {"a..b", {"a", "b"}}, {".a.b", {"a", "b"}},
      {"a.b.", {"a", "b"}},        {"a", {"a"}},         {"mqtt.broker_url", {"mqtt", "broker_url"}},
      {" a . b ", {" a ", " b "}},
  };
  for (const auto& [key, parts] : cases) {
    auto split = key_parts(key);
    ASSERT_TRUE(split.has_value()) << key;
    EXPECT_EQ(*split, parts) << key;
  }
  // For a key without any part, key_parts returns an error while split_key returns an empty list,
  // so callers of split_key must handle that case themselves.
  for (const char* empty : {"", ".", "...."}) {
    auto split = key_parts(empty);
    ASSERT_FALSE(split.has_value()) << empty;
    EXPECT_EQ(split.error().message, "config key cannot be empty");
    EXPECT_TRUE(split_key(empty).empty());
  }
}

// A key of 30,000 parts built as many nested tables and crashed the writer.
TEST(EditKeys, KeysDeeperThanTheReaderAcceptsAreRefused) {
  // Builds a key of the given number of parts, each named a: three parts give "a.a.a".
  auto key_of = [](std::size_t parts) {
    std::string key = "a";
    for (std::size_t i = 1; i < parts; ++i)
      key += ".a";
    return key;
  };
  // The limit is inclusive: 128 parts are accepted and 129 is the first count refused.
  EXPECT_TRUE(key_parts(key_of(128)).has_value());
  for (std::size_t parts : {129, 30000}) {
    auto split = key_parts(key_of(parts));
    ASSERT_FALSE(split.has_value()) << parts;
    EXPECT_EQ(split.error().message, "config key has more than 128 parts");
  }
}

TEST(EditKeys, SecretKeysAreThoseWhoseLastPartIsACredentialName) {
  // The trailing dot in "mqtt.password." adds no part, so password is still the last one and the
  // key counts as secret.
  const std::vector<std::string> secret = {
      "mqtt.password", "channels.discord.bot_token",
      "token",         "mqtt.password.",
      "a.secret",      "x.api_key",
      "x.app_secret",  "x.encoding_aes_key",
      "x.ilink_token", "x.imap_pass",
      "x.smtp_pass",   "backend.refresh_token",
  };
  for (const std::string& key : secret)
    EXPECT_TRUE(is_secret_key(key)) << key;

  // The match is exact and case-sensitive and looks at the last part only: token_file, Password
  // and tokens do not match, and in token.x the credential name is not last. Keys without any part
  // are not secret either.
  const std::vector<std::string> plain = {
      "http.token_file", "PASSWORD", "mqtt.Password", "tokens", "x.password_hint",
      "token.x",         "",         "...",           "mqtt",
  };
  for (const std::string& key : plain)
    EXPECT_FALSE(is_secret_key(key)) << key;
}

}  // namespace
}  // namespace keshd::config::edit
