// The names of loader and interpreter hooks, in every spelling that the
// environment's aliases turn into one.

#include "runtime/env_assembly/hook_variables.hpp"

#include <gtest/gtest.h>

namespace keshd::runtime::env_assembly {
namespace {

TEST(IsHookVariable, KnowsTheHooksInEverySpellingThatAliasesToThem) {
  // Case is ignored and a dot counts as an underscore, so Ld.Preload is LD_PRELOAD. DYLD_ is
  // matched as a prefix, which is why it counts even with nothing after it.
  for (const char* name :
       {"LD_PRELOAD", "LD_AUDIT", "ld_preload", "Ld.Preload", "LD_LIBRARY_PATH", "ld.library.path", "NODE_OPTIONS",
        "node.options", "Node_Options", "NODE_PATH", "node_path", "DYLD_INSERT_LIBRARIES",
        "dyld_library_path", "DYLD_", "dyld.fallback.library.path"}) {
    EXPECT_TRUE(is_hook_variable(name)) << name;
  }
  // The LD_ and NODE_ names must match whole: a suffix, a prefix, a dash or a trailing space makes
  // another name. DYLD lacks the underscore that its prefix needs.
  for (const char* name : {"LD_PRELOAD_X", "XLD_PRELOAD", "LD-PRELOAD", "NODE_ENV", "NODE", "PATH", "DYLD",
                           "OPENAI_API_KEY", "", "LD_PRELOAD "}) {
    EXPECT_FALSE(is_hook_variable(name)) << name;
  }
}

TEST(DropHookVariables, RemovesThemAndNamesThemInOrder) {
  quorval::runtime_env::EnvMap variables = {
      {"API_KEY", "k"}, {"LD_PRELOAD", "/x.so"}, {"node.options", "--require x"}, {"PATH_EXTRA", "/p"}};
  // The map is edited in place and the removed names come back as they were spelled, so a second
  // call finds nothing.
  EXPECT_EQ(drop_hook_variables(variables), (std::vector<std::string>{"LD_PRELOAD", "node.options"}));
  EXPECT_EQ(variables, (quorval::runtime_env::EnvMap{{"API_KEY", "k"}, {"PATH_EXTRA", "/p"}}));
  EXPECT_TRUE(drop_hook_variables(variables).empty());
}

}  // namespace
}  // namespace keshd::runtime::env_assembly
