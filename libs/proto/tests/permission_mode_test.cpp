/*
 * Pins down how a permission mode text becomes a PermissionPolicy and which text a policy is
 * written back as. The first direction runs as a table of cases through one parameterised test, so
 * a new spelling needs just a new row; the second is a plain test.
 */
#include "quorval/proto/permission_mode.hpp"

#include <gtest/gtest.h>

namespace quorval::proto {
namespace {

struct Case {
  // The view does not own its text; the rows below use string literals, which outlive the copies
  // gtest makes.
  std::string_view text;
  PermissionPolicy expected;
};

// Quoted and escaped, so blank texts stay visible in the test name.
void PrintTo(const Case& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text);
}

class PermissionModeTest : public ::testing::TestWithParam<Case> {};

TEST_P(PermissionModeTest, Resolves) {
  EXPECT_EQ(resolve_permission_mode(GetParam().text), GetParam().expected);
}

// Surrounding blanks are ignored but letter case counts: " \tfullAccess \n" gives full access,
// while "FULL_ACCESS" falls back to Default.
INSTANTIATE_TEST_SUITE_P(Texts, PermissionModeTest,
                         ::testing::Values(Case{"ask", PermissionPolicy::Default},
                                           Case{"default", PermissionPolicy::Default},
                                           Case{"full", PermissionPolicy::FullAccess},
                                           Case{"fullAccess", PermissionPolicy::FullAccess},
                                           Case{"full_access", PermissionPolicy::FullAccess},
                                           Case{" \tfullAccess \n", PermissionPolicy::FullAccess},
                                           // Unreadable texts never widen access.
                                           Case{"", PermissionPolicy::Default},
                                           Case{"   ", PermissionPolicy::Default},
                                           Case{"FULL_ACCESS", PermissionPolicy::Default},
                                           Case{"bypass", PermissionPolicy::Default}));

// Both texts are also accepted spellings in the table above, so a written mode reads back as the
// same policy.
TEST(PermissionMode, EffectiveModeTexts) {
  EXPECT_EQ(effective_mode_text(PermissionPolicy::Default), "default");
  EXPECT_EQ(effective_mode_text(PermissionPolicy::FullAccess), "full_access");
}

}  // namespace
}  // namespace quorval::proto
