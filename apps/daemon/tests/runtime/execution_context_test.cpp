/*
 * Checks IsolationDomainKey as a value: it names either a workspace or a team and actor pair, and
 * works as a key in ordered and hashed containers. The form is part of its identity, not just the
 * text.
 */
#include "runtime/execution_context.hpp"

#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

namespace keshd::runtime {
namespace {

TEST(IsolationDomainKey, EqualityAndMapKeysTellTheFormsApart) {
  const auto workspace = IsolationDomainKey::workspace("ws-1");
  const auto copy = workspace;
  const auto pair = IsolationDomainKey::team_actor("team-1", "actor-1");
  EXPECT_EQ(copy, workspace);
  EXPECT_NE(workspace, IsolationDomainKey::workspace("ws-2"));
  EXPECT_NE(pair, IsolationDomainKey::team_actor("team-1", "actor-2"));
  // The same texts in the other form are another domain.
  EXPECT_NE(IsolationDomainKey::workspace("team:team-1/actor:actor-1"), pair);

  // Writing through a separately built equal key replaces the 1 with 3 and adds no entry.
  std::map<IsolationDomainKey, int> hosts{{workspace, 1}, {pair, 2}};
  hosts[IsolationDomainKey::workspace("ws-1")] = 3;
  EXPECT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts.at(workspace), 3);

  // copy must hash like workspace, or the set would hold three.
  std::unordered_set<IsolationDomainKey> seen{workspace, pair, copy};
  EXPECT_EQ(seen.size(), 2u);
}

TEST(IsolationDomainKey, TextForLogs) {
  EXPECT_EQ(IsolationDomainKey::workspace("pi-catalog:0123456789abcdef").text(),
            "workspace:pi-catalog:0123456789abcdef");
  EXPECT_EQ(IsolationDomainKey::team_actor("t", "a").text(), "team:t/actor:a");
  // A default key is a workspace with an empty name.
  EXPECT_EQ(IsolationDomainKey().text(), "workspace:");
}

}  // namespace
}  // namespace keshd::runtime
