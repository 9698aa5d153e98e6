#pragma once

// Answer records of the agent endpoints: an agent's defaults, the team's
// effective default agent, the members who administer an agent, and the
// permission check. Reading rules: read.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api {

namespace get_agent_defaults {

// The defaults of one agent.
struct Item {
  std::string id;
  std::optional<std::string> default_agent_type;
  std::optional<std::string> default_workspace_id;

  bool operator==(const Item&) const = default;

  static constexpr auto describe() {
    using R = Item;
    namespace rec = quorval::records;
    return rec::record("Item", rec::field("id", &R::id),
                       rec::field("defaultAgentType", &R::default_agent_type),
                       rec::field("defaultWorkspaceId", &R::default_workspace_id));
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

// The defaults of the first item whose id equals `agent_id` byte for byte;
// an agent the answer does not list has both defaults none (not an error).
AgentDefaults defaults_for(Resp answer, std::string_view agent_id);

}  // namespace get_agent_defaults

namespace get_effective_default_agent {

struct Resp {
  std::optional<std::string> default_agent_id;  // none when there is none

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("defaultAgentId", &R::default_agent_id));
  }
};

}  // namespace get_effective_default_agent

namespace list_agent_admin_member_actor_ids {

// The actor ids of the agent's administering members, order and repeats as
// sent.
struct Resp {
  std::vector<std::string> items;

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("items", &R::items));
  }
};

}  // namespace list_agent_admin_member_actor_ids

namespace check_agent_permission {

struct Resp {
  bool allowed = false;
  std::optional<std::string> role;  // the caller's role as the cloud reports it

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("allowed", &R::allowed), rec::field("role", &R::role));
  }
};

// (allowed, role): the role only when allowed; a refusal never carries one,
// whatever the answer held.
std::pair<bool, std::optional<std::string>> permission(Resp answer);

}  // namespace check_agent_permission

}  // namespace keshd::backend::cloud_api
