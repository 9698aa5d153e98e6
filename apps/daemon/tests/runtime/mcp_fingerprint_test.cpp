/*
 * Pins the text that config_fingerprint gives for a map of MCP server configs, so that a change in
 * how records are serialised or hashed shows up as a failure. Two tests compare against fixed hex
 * strings, and the last compares fingerprints with each other to show that they differ.
 */
#include "runtime/mcp_fingerprint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keshd::runtime {
namespace {

using workspace::control::McpServerConfig;
using workspace::control::McpServerMap;

// Expected values computed independently: SipHash-1-3, zero key, over the
// length (8 bytes, little-endian) and bytes of the fingerprint form.
TEST(McpFingerprint, HashesTheLengthPrefixedFingerprintForm) {
  EXPECT_EQ(config_fingerprint({}), "68905a04a683c9ec");
  EXPECT_EQ(config_fingerprint({{"a", McpServerConfig{}}}), "84b59f60f4ebc78b");

  McpServerConfig local;
  local.type = "local";
  local.enabled = true;
  local.command = {"npx", "-y", "server"};
  local.environment.insert_or_assign("TOKEN", "x");
  McpServerConfig remote;
  remote.type = "remote";
  remote.url = "https://h.example/mcp";
  remote.headers.insert_or_assign("Authorization", "Bearer t");
  remote.timeout = 30;
  remote.source = "team";
  EXPECT_EQ(config_fingerprint({{"web", remote}, {"fs", local}}), "a9483de37a3bf25f");
}

TEST(McpFingerprint, WritesNoLeadingZeros) {
  // This hash has a zero top byte, so the text has 14 hex digits, not 16; code that compares or
  // stores fingerprints can't assume a fixed width.
  EXPECT_EQ(config_fingerprint({{"s69", McpServerConfig{}}}), "b04645d3c3440d");
}

TEST(McpFingerprint, AnyChangeOfARecordChangesIt) {
  McpServerConfig server;
  server.command = {"a"};
  const std::string base = config_fingerprint({{"s", server}});
  // Even a field kept only in the extra map counts towards the fingerprint.
  server.extra.insert_or_assign("note", quorval::records::JsonValue(1));
  EXPECT_NE(config_fingerprint({{"s", server}}), base);
  EXPECT_NE(config_fingerprint({{"t", McpServerConfig{}}}), config_fingerprint({{"s", McpServerConfig{}}}));
}

}  // namespace
}  // namespace keshd::runtime
