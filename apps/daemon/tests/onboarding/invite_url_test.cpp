// The invite link's grammar, case by case.

#include "onboarding/invite_url.hpp"

#include <gtest/gtest.h>

namespace keshd::onboarding::invite_url {
namespace {

TEST(InviteUrlTest, Accepted) {
  struct Case {
    const char* link;
    // Members a row leaves out keep their defaults and are compared too, so a value parsed by
    // mistake fails the row.
    ParsedInvite expected;
  };
  // The rows show that outer whitespace is trimmed, the scheme is lowercased, and port, path and
  // fragment are ignored. The first token wins, and "a+b%2Bc" decodes to "a b+c". Empty optional
  // values count as absent, but a blank cloud address stays " " while the support owner is
  // trimmed.
  const std::vector<Case> cases = {
      {"quorval://invite?token=abc", {.token = "abc", .scheme = "quorval"}},
      {"  QUORVAL://invite?token=abc\n", {.token = "abc", .scheme = "quorval"}},
      {"palvenor://invite?token=abc", {.token = "abc", .scheme = "palvenor"}},
      {"quorval-dev://invite:99/some/path?token=abc#frag", {.token = "abc", .scheme = "quorval-dev"}},
      {"kesh://invite?token=a+b%2Bc&token=second", {.token = "a b+c", .scheme = "kesh"}},
      {"quorval://invite?token=t&broker=&cloud_api_url=&support_owner=%20%20", {.token = "t", .scheme = "quorval"}},
      {"quorval://invite?token=t&broker=mqtts%3A%2F%2Fb&cloud_api_url=%20&support_owner=%20abc%20&x=1",
       {.token = "t",
        .scheme = "quorval",
        .broker = "mqtts://b",
        .cloud_api_url = " ",
        .support_owner = "abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const auto parsed = parse(c.link);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(InviteUrlTest, Refused) {
  // Host and parameter names are case-sensitive, unlike the scheme: "INVITE" and "Token" do not
  // match. "quorval:invite" has no "//" and therefore no host, and 99999 exceeds the largest port,
  // 65535. An empty first token is refused even when a later one has a value.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"https://invite?token=t",
       "invite url scheme must be a Quorval app scheme (e.g. quorval, quorval-dev), got https"},
      {"file://invite?token=t",
       "invite url scheme must be a Quorval app scheme (e.g. quorval, quorval-dev), got file"},
      {"quorval://INVITE?token=t", "invite url host must be 'invite', got Some(\"INVITE\")"},
      {"quorval:invite?token=t", "invite url host must be 'invite', got None"},
      {"invite?token=t", "parse invite url: relative URL without a base"},
      {"quorval://invite:99999?token=t", "parse invite url: invalid port number"},
      {"quorval://invite?token=", "invite token is empty"},
      {"quorval://invite?token", "invite token is empty"},
      {"quorval://invite?token=&token=later", "invite token is empty"},
      {"quorval://invite?Token=t", "invite url missing 'token'"},
      {"quorval://invite", "invite url missing 'token'"},
  };
  for (const auto& [link, message] : cases) {
    SCOPED_TRACE(link);
    const auto parsed = parse(link);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), message);
  }
}

}  // namespace
}  // namespace keshd::onboarding::invite_url
