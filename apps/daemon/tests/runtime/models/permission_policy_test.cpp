/*
 * Checks how permission words become a policy and back. Parsing trims white space, matches case
 * exactly, and returns the caller's fallback for anything it doesn't know; the session variant
 * follows the same pattern with the current policy as fallback. The last test ties the written
 * words to the parser.
 */
#include "runtime/models/permission_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace keshd::runtime::models {
namespace {

constexpr auto Default = PermissionPolicy::Default;
constexpr auto Full = PermissionPolicy::FullAccess;

TEST(PermissionPolicy, FromWireReadsOnlyTheWordsOfTheTable) {
  struct Case {
    std::optional<std::string> word;
    PermissionPolicy fallback;
    PermissionPolicy expected;
  };
  // Rows with a known word use the opposite policy as fallback, so they can't pass by falling
  // back. Rows with an unknown word expect the fallback itself.
  const Case cases[] = {
      {"ask", Full, Default},
      {"default", Full, Default},
      {"full", Default, Full},
      {"fullAccess", Default, Full},
      {"full_access", Default, Full},
      {" fullAccess ", Default, Full},
      {"\tfull\n", Default, Full},
      {"\u3000full_access\u3000", Default, Full},  // Unicode white space is trimmed too
      {"FULL", Default, Default},
      {"Full_Access", Default, Default},
      {"fullaccess", Default, Default},
      {"full access", Default, Default},
      {"full_access_x", Default, Default},
      {"ful", Default, Default},
      {"ASK", Full, Full},
      {"yes", Full, Full},
      {"", Full, Full},
      {"   ", Full, Full},
      {std::nullopt, Full, Full},
      {std::nullopt, Default, Default},
  };
  for (const Case& c : cases) {
    // The view borrows the string inside the case, which outlives the call.
    const std::optional<std::string_view> word =
        c.word ? std::optional<std::string_view>(*c.word) : std::nullopt;
    EXPECT_EQ(permission_policy_from_wire(word, c.fallback), c.expected) << c.word.value_or("<none>");
  }
}

TEST(PermissionPolicy, ResolveForSessionFallsBackOnABlankWord) {
  EXPECT_EQ(resolve_permission_policy_for_session(Default, "   "), Default);
  EXPECT_EQ(resolve_permission_policy_for_session(Full, ""), Full);
  EXPECT_EQ(resolve_permission_policy_for_session(Default, " full "), Full);
  EXPECT_EQ(resolve_permission_policy_for_session(Full, " ask "), Default);
  EXPECT_EQ(resolve_permission_policy_for_session(Full, "sometimes"), Full);
}

TEST(PermissionPolicy, TheWrittenWordReadsBackAsThePolicy) {
  EXPECT_EQ(wire_word(Default), "default");
  EXPECT_EQ(wire_word(Full), "full_access");
  // Both fallbacks are tried, so the word alone must decide the result.
  for (PermissionPolicy policy : {Default, Full}) {
    EXPECT_EQ(permission_policy_from_wire(wire_word(policy), Default), policy);
    EXPECT_EQ(permission_policy_from_wire(wire_word(policy), Full), policy);
  }
  // The numeric values are pinned too, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(Default), 0);
  EXPECT_EQ(static_cast<int>(Full), 1);
}

}  // namespace
}  // namespace keshd::runtime::models
