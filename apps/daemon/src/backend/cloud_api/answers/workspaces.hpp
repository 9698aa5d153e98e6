#pragma once

// Answer records of the workspace endpoints, and the workspace rows they
// become. Each record belongs to one endpoint method and is named with it
// (list_workspaces_page::Page); the record name in type errors is the bare
// one ("struct Page"). Reading rules: read.hpp.
//
// A row's path is the answer's "path" when present (even empty), else its
// "slug", else none.

#include <optional>
#include <string>
#include <vector>

#include "backend/records.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api {

namespace list_workspaces_page {

// One workspace of the team.
struct Item {
  std::string id;
  std::string team_id;
  std::optional<std::string> path;  // the folder on the member's machine
  std::optional<std::string> slug;  // stands in for the path when there is none
  bool archived = false;
  std::optional<std::string> agent_id;

  bool operator==(const Item&) const = default;

  static constexpr auto describe() {
    using R = Item;
    namespace rec = quorval::records;
    return rec::record("Item", rec::field("id", &R::id), rec::field("teamId", &R::team_id),
                       rec::field("path", &R::path), rec::field("slug", &R::slug),
                       rec::field("archived", &R::archived).or_default(),
                       rec::field("agentId", &R::agent_id));
  }
};

struct Page {
  std::vector<Item> items;
  // The next page's cursor, sent back as received (even empty); none on the
  // last page.
  std::optional<std::string> next_cursor;

  bool operator==(const Page&) const = default;

  static constexpr auto describe() {
    using R = Page;
    namespace rec = quorval::records;
    return rec::record("Page", rec::field("items", &R::items), rec::field("nextCursor", &R::next_cursor));
  }
};

// The page's rows, in answer order.
std::vector<records::WorkspaceRow> workspace_rows(Page page);

}  // namespace list_workspaces_page

namespace upsert_workspace {

struct Resp {
  std::string id;
  std::optional<std::string> path;
  std::optional<std::string> slug;

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("id", &R::id), rec::field("path", &R::path),
                       rec::field("slug", &R::slug));
  }
};

// The registered workspace: id and path from the answer; team, agent and
// archived flag as the request gave them.
records::WorkspaceRow workspace_row(Resp answer, std::string team_id, std::string agent_id, bool archived);

}  // namespace upsert_workspace

namespace get_workspaces_by_ids {

// One workspace; the answer names no team, so a "teamId" is skipped.
struct Item {
  std::string id;
  std::optional<std::string> path;
  std::optional<std::string> slug;
  bool archived = false;
  std::optional<std::string> agent_id;

  bool operator==(const Item&) const = default;

  static constexpr auto describe() {
    using R = Item;
    namespace rec = quorval::records;
    return rec::record("Item", rec::field("id", &R::id), rec::field("path", &R::path),
                       rec::field("slug", &R::slug), rec::field("archived", &R::archived).or_default(),
                       rec::field("agentId", &R::agent_id));
  }
};

struct Resp {
  std::vector<Item> items;

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("items", &R::items));
  }
};

// One row per item, in answer order, each stamped with the client's team id.
std::vector<records::WorkspaceRow> workspace_rows(Resp answer, const std::string& team_id);

}  // namespace get_workspaces_by_ids

}  // namespace keshd::backend::cloud_api
