// Generation tokens: their form, that they are drawn afresh, and which
// presented tokens a generation accepts.

#include "runtime/context/token_store.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace keshd::runtime::context {
namespace {

// The form is the prefix of 6 characters and 32 hex digits without dashes, 38 in all: 12 + 1 + 3 +
// 1 + 15. The thirteenth digit is the version, 4, and the seventeenth holds the variant, so it is
// 8, 9, a or b.
TEST(GenerationToken, IsThePrefixAndTheHexDigitsOfAVersionFourUuid) {
  const std::regex form("rtctx_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 256; ++i) {
    const std::string token = mint_token();
    EXPECT_EQ(token.size(), kTokenLength);
    EXPECT_TRUE(std::regex_match(token, form)) << token;
    seen.insert(token);
  }
  // The set drops duplicates, so a single repeat among the 256 tokens would leave fewer entries.
  EXPECT_EQ(seen.size(), 256u);
}

TEST(GenerationToken, ComparisonIsExact) {
  const std::string token = mint_token();
  std::string last_changed = token;
  // The last character becomes '1' if it was '0' and '0' otherwise, so the copy surely differs,
  // and only at the very end, where a comparison that stops early would miss it.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  EXPECT_TRUE(tokens_equal(token, token));
  EXPECT_FALSE(tokens_equal(token, last_changed));
  // 37 of the 38 characters: a shared beginning is not enough, whichever side is longer.
  EXPECT_FALSE(tokens_equal(token.substr(0, 37), token));
  EXPECT_FALSE(tokens_equal(token + "0", token));
  EXPECT_FALSE(tokens_equal("", token));
}

// The prefix is shown only when the text has it; any other text is hidden whole. An empty token
// stays empty, so a missing one can be told from a masked one.
TEST(GenerationToken, MaskShowsNothingOfTheSecretPart) {
  const std::string token = mint_token();
  EXPECT_EQ(mask_token(token), "rtctx_***");
  EXPECT_EQ(mask_token("other-secret"), "***");
  EXPECT_EQ(mask_token(""), "");
}

// Kind and generation together are the key. Issuing again for the same pair returns the stored
// token, while a change in either part gives another.
TEST(GenerationTokenStore, IssuesOneTokenPerGeneration) {
  GenerationTokenStore store;
  const std::string first = store.issue("pi", "pi-a");
  EXPECT_EQ(store.issue("pi", "pi-a"), first);
  EXPECT_NE(store.issue("pi", "pi-b"), first);
  EXPECT_NE(store.issue("claude", "pi-a"), first);
}

TEST(GenerationTokenStore, ValidationTable) {
  GenerationTokenStore store;
  const std::string a = store.issue("pi", "pi-a");
  const std::string b = store.issue("pi", "pi-b");
  std::string upper = a;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::string token;
    std::string kind;
    std::string generation;
    bool accepted;
  };
  // Trimming knows Unicode white space, not just ASCII: U+3000 and U+00A0 around the token are
  // removed. Kind and generation must match exactly, so "PI-A" does not find pi-a.
  const Case cases[] = {
      {"its own generation", a, "pi", "pi-a", true},
      {"white space around the token", " \t" + a + "\n", "pi", "pi-a", true},
      {"unicode white space around the token", "\u3000" + a + "\u00a0", "pi", "pi-a", true},
      {"another generation's token", b, "pi", "pi-a", false},
      {"its token for another generation", a, "pi", "pi-b", false},
      {"another backend kind", a, "claude", "pi-a", false},
      {"a generation never issued", a, "pi", "pi-c", false},
      {"different case", upper, "pi", "pi-a", false},
      {"blank", "  ", "pi", "pi-a", false},
      {"empty", "", "pi", "pi-a", false},
      {"a prefix of the token", a.substr(0, 20), "pi", "pi-a", false},
      {"the token with a byte more", a + "0", "pi", "pi-a", false},
      {"a well-formed token never issued", mint_token(), "pi", "pi-a", false},
      {"generation id differing in case", a, "pi", "PI-A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = store.validate(c.token, c.kind, c.generation);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) {
      // The rows' refusals share one kind, so a caller cannot tell an unknown generation from a
      // wrong token.
      EXPECT_EQ(result.error().kind, RuntimeContextErrorKind::InvalidToken);
    }
  }
}

TEST(GenerationTokenStore, AnEmptyStoreAcceptsNothing) {
  GenerationTokenStore store;
  EXPECT_FALSE(store.validate(mint_token(), "pi", "pi-a"));
}

TEST(GenerationTokenStore, RemovedTokensAreRefusedAndOthersKept) {
  GenerationTokenStore store;
  const std::string a = store.issue("pi", "pi-a");
  const std::string b = store.issue("pi", "pi-b");
  store.remove("pi", "pi-a");
  EXPECT_FALSE(store.validate(a, "pi", "pi-a"));
  EXPECT_TRUE(store.validate(b, "pi", "pi-b"));
  // A new generation of the same id gets a new token, never the old one.
  EXPECT_NE(store.issue("pi", "pi-a"), a);
  // The pair has a token again by now, so the old one is refused by comparison and not because the
  // entry is missing.
  EXPECT_FALSE(store.validate(a, "pi", "pi-a"));
}

}  // namespace
}  // namespace keshd::runtime::context
